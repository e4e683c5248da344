// Fleet membership, governor changes and cycle counter integration.
#include "standin/fleet.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "standin/fleet_file.hpp"
#include "standin/functions.hpp"
#include "standin/model.hpp"

namespace velmora_sim {

// Keeps the fleet's state in a SharedFleet mapping and changes it under robust mutexes. Each Fleet
// method reaches that mapping through shared(), which joins the default fleet when use() has not
// chosen one. Size, disabled flags and node paths change under the fleet's mutex, a card's clock
// and counters under that card's own. Cycle counters do not tick: read_counters adds rate times
// elapsed time to a stored base, and set_governor moves that base forward before the rate changes.
// Clock states and node paths have two copies, the spare being filled and then made current by one
// release store.
constinit Fleet g_fleet;

namespace {

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copies one clock state into another that no reader uses.
void copy_clock(const ClockState &from, ClockState &to) noexcept {
    // Relaxed order is enough: set_governor holds the card's mutex, and its release store of
    // clock_now publishes these writes.
    to.governor.store(from.governor.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.since_s.store(from.since_s.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.cycles_at_since.store(from.cycles_at_since.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        to.task_at_since[core].store(from.task_at_since[core].load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
    }
}

// Writes the card's node path beside the current one, then publishes it.
// Caller holds the fleet's mutex.
void write_node(SharedCard &card, std::string_view path) noexcept {
    const std::uint32_t next = 1 - card.node_now.load(std::memory_order_relaxed);
    // The memcpy below brings no terminator, so this fill supplies the NUL. It relies on path
    // being shorter than kNodePathBytes, which set_device_node checks.
    std::memset(card.node[next], 0, kNodePathBytes);
    if (!path.empty()) {  // an empty view may have no data at all
        std::memcpy(card.node[next], path.data(), path.size());
    }
    card.node_now.store(next, std::memory_order_release);
}

}  // namespace

// Must run once, on fresh memory, before the first lock. The mutex lies in memory mapped by
// several processes, hence the process-shared attribute; the robust one makes a lock after the
// holder's death return EOWNERDEAD instead of blocking forever.
void RobustMutex::init() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void RobustMutex::lock() noexcept {
    // A holder that died left the state it guards whole (every change is
    // published by one store), so the lock is simply taken over.
    if (pthread_mutex_lock(&mutex_) == EOWNERDEAD) {
        // Without this call the next unlock would leave the mutex permanently unusable.
        pthread_mutex_consistent(&mutex_);
    }
}

// Callers run this before passing the memory to Fleet::use or linking its file into place, so no
// other thread or process can see it yet; that is why it takes no lock and stores with relaxed
// order.
void make_fleet(SharedFleet &fleet, std::int64_t epoch_ns) {
    fleet.magic = kFleetMagic;
    fleet.bytes = sizeof(SharedFleet);
    fleet.epoch_ns = epoch_ns;
    fleet.mutex.init();
    fleet.size.store(kDefaultCardCount, std::memory_order_relaxed);
    for (auto &flag : fleet.disabled) {
        flag.store(false, std::memory_order_relaxed);
    }
    // Prepares all kMaxCards slots, not just the default ones, so a later resize has only to
    // change the size.
    for (SharedCard &card : fleet.cards) {
        card.mutex.init();
        card.clock_now.store(0, std::memory_order_relaxed);
        for (ClockState &clock : card.clock) {
            clock.governor.store(model::kGovernorPerformance, std::memory_order_relaxed);
            // Zero is the fleet's epoch in uptime seconds, so the first interval starts when the
            // fleet was made, with zero totals.
            clock.since_s.store(0.0, std::memory_order_relaxed);
            clock.cycles_at_since.store(0.0, std::memory_order_relaxed);
            for (auto &task : clock.task_at_since) {
                task.store(0.0, std::memory_order_relaxed);
            }
        }
        for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
            card.last_cycles[core].store(0, std::memory_order_relaxed);
            card.last_task[core].store(0, std::memory_order_relaxed);
        }
        card.node_now.store(0, std::memory_order_relaxed);
        std::memset(card.node, 0, sizeof card.node);
    }
}

SharedFleet &Fleet::shared() const noexcept {
    SharedFleet *fleet = shared_.load(std::memory_order_acquire);
    return fleet != nullptr ? *fleet : join_default_fleet();
}

double Fleet::uptime_seconds() const noexcept { return static_cast<double>(steady_ns() - shared().epoch_ns) * 1e-9; }

// Counters are not zeroed: set_governor carries their totals over, so they keep climbing across a
// reset.
void Fleet::reset() {
    initialized_.store(false, std::memory_order_release);
    SharedFleet &fleet = shared();
    {
        // The inner block releases the fleet's mutex before set_governor takes each card's, so the
        // two kinds of lock are not held together.
        const std::lock_guard lock(fleet.mutex);
        for (auto &flag : fleet.disabled) {
            flag.store(false, std::memory_order_release);
        }
        fleet.size.store(kDefaultCardCount, std::memory_order_release);
        for (SharedCard &card : fleet.cards) {
            if (card.node[card.node_now.load(std::memory_order_relaxed)][0] != '\0') {
                write_node(card, {});
            }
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
    SharedFleet &fleet = shared();
    const std::lock_guard lock(fleet.mutex);
    // Cards enabled first: whatever point a dying writer reaches, the fleet is
    // one of a size with some cards disabled.
    for (auto &flag : fleet.disabled) {
        flag.store(false, std::memory_order_release);
    }
    fleet.size.store(size, std::memory_order_release);
    return true;
}

std::uint32_t Fleet::enable(std::uint32_t handle) {
    SharedFleet &fleet = shared();
    const std::lock_guard lock(fleet.mutex);
    const std::uint32_t card = card_of(handle);
    // size() reads an atomic without locking, so calling it with the mutex held cannot deadlock.
    if (card >= size()) {
        return kDeviceNotFound;
    }
    fleet.disabled[card].store(false, std::memory_order_release);
    return kSuccess;
}

std::uint32_t Fleet::disable(std::uint32_t handle) {
    SharedFleet &fleet = shared();
    const std::lock_guard lock(fleet.mutex);
    const std::uint32_t card = card_of(handle);
    // Check and store share one lock, so when two processes disable the same card at once, one
    // succeeds and the other gets kDeviceNotFound.
    if (card >= size() || fleet.disabled[card].load(std::memory_order_acquire)) {
        return kDeviceNotFound;
    }
    fleet.disabled[card].store(true, std::memory_order_release);
    return kSuccess;
}

void Fleet::list_handles(smi::native::NativeDeviceHandles &out) const {
    SharedFleet &fleet = shared();
    const std::lock_guard lock(fleet.mutex);
    out.count = 0;
    // Disabled cards leave no gap: with size 4 and slot 1 disabled, the handles of slots 0, 2 and
    // 3 fill entries 0 to 2 and count is 3.
    for (std::uint32_t card = 0; card < size(); ++card) {
        if (!fleet.disabled[card].load(std::memory_order_acquire)) {
            out.handles[out.count++] = handle_of(card);
        }
    }
}

void Fleet::list_disabled(smi::native::NativeDisabledDevices &out) const {
    SharedFleet &fleet = shared();
    const std::lock_guard lock(fleet.mutex);
    out.count = 0;
    for (std::uint32_t card = 0; card < size(); ++card) {
        if (fleet.disabled[card].load(std::memory_order_acquire)) {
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

// The caller must pass a card below kMaxCards. Setting the profile already in force is harmless:
// it just moves the base forward.
void Fleet::set_governor(std::uint32_t card, std::uint32_t profile) {
    SharedCard &state = shared().cards[card];
    const std::lock_guard lock(state.mutex);
    const std::uint32_t now_index = state.clock_now.load(std::memory_order_relaxed);
    const ClockState &current = state.clock[now_index];
    ClockState &next = state.clock[1 - now_index];
    copy_clock(current, next);
    const double since = current.since_s.load(std::memory_order_relaxed);
    // Sampled after the lock is taken, so it cannot precede the since_s stored by an earlier
    // change.
    const double now = uptime_seconds();
    // The elapsed interval ran at the old profile's clock. At 1000 MHz from 2 s to 5 s, for
    // instance, it adds 3e9 cycles to the base.
    const double hz = model::core_clock_mhz(current.governor.load(std::memory_order_relaxed)) * 1e6;
    next.cycles_at_since.store(current.cycles_at_since.load(std::memory_order_relaxed) + hz * (now - since),
                               std::memory_order_relaxed);
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        next.task_at_since[core].store(current.task_at_since[core].load(std::memory_order_relaxed) +
                                           hz * model::core_load_integral(card, core, since, now),
                                       std::memory_order_relaxed);
    }
    next.since_s.store(now, std::memory_order_relaxed);
    next.governor.store(profile, std::memory_order_relaxed);
    // Pairs with the acquire load in governor(), which takes no lock. A holder that dies before
    // this store leaves the old state current.
    state.clock_now.store(1 - now_index, std::memory_order_release);
}

void Fleet::read_counters(std::uint32_t card, smi::native::NativeDevicePerformanceCounter &out) {
    // Timestamps are whole wall-clock seconds, while the counts follow the steady clock, so
    // setting the system time shifts the former alone.
    const auto wall_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    SharedCard &state = shared().cards[card];
    const std::lock_guard lock(state.mutex);
    const ClockState &clock = state.clock[state.clock_now.load(std::memory_order_acquire)];
    const double since = clock.since_s.load(std::memory_order_relaxed);
    const double now = uptime_seconds();
    const double hz = model::core_clock_mhz(clock.governor.load(std::memory_order_relaxed)) * 1e6;
    const double cycles = clock.cycles_at_since.load(std::memory_order_relaxed) + hz * (now - since);
    out.pe_count = kCoresPerCard;
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        const double task = clock.task_at_since[core].load(std::memory_order_relaxed) +
                            hz * model::core_load_integral(card, core, since, now);
        // Rounding must never let a counter step back or the busy count pass
        // the elapsed count, whatever order concurrent readers come in.
        const std::uint64_t cycle_count =
            std::max(state.last_cycles[core].load(std::memory_order_relaxed), static_cast<std::uint64_t>(cycles));
        // With cycle_count 1000, a last task count of 990 and a computed 1003, this gives 1000.
        // The cap cannot pull the count below its last value, because that value was itself capped
        // by an earlier, no larger cycle count.
        const std::uint64_t task_count =
            std::min(cycle_count,
                     std::max(state.last_task[core].load(std::memory_order_relaxed), static_cast<std::uint64_t>(task)));
        // Kept in the shared state, so the counts stay monotonic across every process reading this
        // card.
        state.last_cycles[core].store(cycle_count, std::memory_order_relaxed);
        state.last_task[core].store(task_count, std::memory_order_relaxed);
        smi::native::NativePePerformanceCounter &entry = out.pe_performance_counters[core];
        entry.timestamp = wall_s;
        entry.core = core;
        entry.cycle_count = cycle_count;
        entry.task_execution_cycle = task_count;
    }
}

bool Fleet::set_device_node(std::uint32_t card, std::string_view path) {
    // A length of kNodePathBytes would leave no room for the NUL, and an embedded NUL would cut
    // the path short when read back. An empty path is accepted and clears the node; a slot beyond
    // the current size may be set too.
    if (card >= kMaxCards || path.size() >= kNodePathBytes || (!path.empty() && path[0] != '/') ||
        path.find('\0') != std::string_view::npos) {
        return false;
    }
    SharedFleet &fleet = shared();
    const std::lock_guard lock(fleet.mutex);
    write_node(fleet.cards[card], path);
    return true;
}

std::string Fleet::device_node(std::uint32_t card) const {
    SharedFleet &fleet = shared();
    const std::lock_guard lock(fleet.mutex);
    const SharedCard &state = fleet.cards[card];
    // The string is built before the lock is released; otherwise two further path changes could
    // overwrite the buffer during the copy.
    return state.node[state.node_now.load(std::memory_order_acquire)];
}

}  // namespace velmora_sim
