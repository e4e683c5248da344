// Fleet membership, governor changes and cycle counter integration.
#include "standin/fleet.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "standin/functions.hpp"
#include "standin/model.hpp"

namespace velmora_sim {

constinit Fleet g_fleet;

void Fleet::reset() {
    {
        const std::lock_guard lock(membership_mutex_);
        initialized_.store(false, std::memory_order_release);
        size_.store(kDefaultCardCount, std::memory_order_release);
        for (auto &flag : disabled_) {
            flag.store(false, std::memory_order_release);
        }
        for (auto &path : node_paths_) {
            path[0] = '\0';
        }
    }
    for (std::uint32_t card = 0; card < kMaxCards; ++card) {
        set_governor(card, model::kGovernorPerformance);
    }
}

bool Fleet::resize(std::uint32_t size) {
    if (size > kMaxCards) {
        return false;
    }
    const std::lock_guard lock(membership_mutex_);
    size_.store(size, std::memory_order_release);
    for (auto &flag : disabled_) {
        flag.store(false, std::memory_order_release);
    }
    return true;
}

std::uint32_t Fleet::enable(std::uint32_t handle) {
    const std::lock_guard lock(membership_mutex_);
    const std::uint32_t card = card_of(handle);
    if (card >= size()) {
        return kDeviceNotFound;
    }
    disabled_[card].store(false, std::memory_order_release);
    return kSuccess;
}

std::uint32_t Fleet::disable(std::uint32_t handle) {
    const std::lock_guard lock(membership_mutex_);
    const std::uint32_t card = card_of(handle);
    if (card >= size() || disabled_[card].load(std::memory_order_acquire)) {
        return kDeviceNotFound;
    }
    disabled_[card].store(true, std::memory_order_release);
    return kSuccess;
}

void Fleet::list_handles(smi::native::NativeDeviceHandles &out) const {
    const std::lock_guard lock(membership_mutex_);
    out.count = 0;
    for (std::uint32_t card = 0; card < size(); ++card) {
        if (!disabled_[card].load(std::memory_order_acquire)) {
            out.handles[out.count++] = handle_of(card);
        }
    }
}

void Fleet::list_disabled(smi::native::NativeDisabledDevices &out) const {
    const std::lock_guard lock(membership_mutex_);
    out.count = 0;
    for (std::uint32_t card = 0; card < size(); ++card) {
        if (disabled_[card].load(std::memory_order_acquire)) {
            char *slot = out.bdfs[out.count++];
            std::memset(slot, 0, smi::native::kTextLen);
            std::strncpy(slot, model::identity(card).bdf, smi::native::kTextLen - 1);
        }
    }
}

std::uint32_t Fleet::find_bdf(const char *bdf) const {
    const std::uint32_t cards = size();
    for (std::uint32_t card = 0; card < cards; ++card) {
        if (std::strcmp(model::identity(card).bdf, bdf) == 0) {
            return card;
        }
    }
    return kNoCard;
}

void Fleet::set_governor(std::uint32_t card, std::uint32_t profile) {
    CardState &state = cards_[card];
    const std::lock_guard lock(state.mutex);
    const std::uint32_t old_profile = state.governor.load(std::memory_order_relaxed);
    const double now = model::uptime_seconds();
    const double hz = model::core_clock_mhz(old_profile) * 1e6;
    state.cycles_at_since += hz * (now - state.since_s);
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        state.task_at_since[core] += hz * model::core_load_integral(card, core, state.since_s, now);
    }
    state.since_s = now;
    state.governor.store(profile, std::memory_order_release);
}

void Fleet::read_counters(std::uint32_t card, smi::native::NativeDevicePerformanceCounter &out) {
    const auto wall_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    CardState &state = cards_[card];
    const std::lock_guard lock(state.mutex);
    const double now = model::uptime_seconds();
    const double hz = model::core_clock_mhz(state.governor.load(std::memory_order_relaxed)) * 1e6;
    const double cycles = state.cycles_at_since + hz * (now - state.since_s);
    out.pe_count = kCoresPerCard;
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        const double task = state.task_at_since[core] + hz * model::core_load_integral(card, core, state.since_s, now);
        // Rounding must never let a counter step back or the busy count pass
        // the elapsed count, whatever order concurrent readers come in.
        const std::uint64_t cycle_count = std::max(state.last_cycles[core], static_cast<std::uint64_t>(cycles));
        const std::uint64_t task_count =
            std::min(cycle_count, std::max(state.last_task[core], static_cast<std::uint64_t>(task)));
        state.last_cycles[core] = cycle_count;
        state.last_task[core] = task_count;
        smi::native::NativePePerformanceCounter &entry = out.pe_performance_counters[core];
        entry.timestamp = wall_s;
        entry.core = core;
        entry.cycle_count = cycle_count;
        entry.task_execution_cycle = task_count;
    }
}

bool Fleet::set_device_node(std::uint32_t card, std::string_view path) {
    if (card >= kMaxCards || path.size() >= kNodePathBytes || (!path.empty() && path[0] != '/') ||
        path.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::lock_guard lock(membership_mutex_);
    std::memset(node_paths_[card], 0, kNodePathBytes);
    std::memcpy(node_paths_[card], path.data(), path.size());
    return true;
}

std::string Fleet::device_node(std::uint32_t card) const {
    const std::lock_guard lock(membership_mutex_);
    return node_paths_[card];
}

}  // namespace velmora_sim
