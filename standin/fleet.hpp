// Mutable state of the simulated fleet: initialisation, size, enabled cards,
// governor profiles and the per-core cycle counters.
// Per-call checks read atomics only; changes of membership are serialised by
// one mutex, and each card's counters by that card's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "smi/native.hpp"
#include "standin/handles.hpp"

namespace velmora_sim {

class Fleet {
public:
    constexpr Fleet() = default;
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
    void mark_initialized() noexcept { initialized_.store(true, std::memory_order_release); }

    std::uint32_t size() const noexcept { return size_.load(std::memory_order_acquire); }

    // Card slot of `handle` when that card is in the fleet and enabled, else kNoCard.
    std::uint32_t active_card(std::uint32_t handle) const noexcept {
        const std::uint32_t card = card_of(handle);
        if (card >= size() || disabled_[card].load(std::memory_order_acquire)) {
            return kNoCard;
        }
        return card;
    }

    // Default fleet, all cards enabled on the Performance profile, not initialised.
    void reset();
    // False (and nothing changes) above kMaxCards; otherwise every card ends up enabled.
    bool resize(std::uint32_t size);

    // Both return a native status: 4 for a card not in the fleet, and for
    // disabling a card that is already disabled. Enabling an enabled card succeeds.
    std::uint32_t enable(std::uint32_t handle);
    std::uint32_t disable(std::uint32_t handle);

    void list_handles(smi::native::NativeDeviceHandles &out) const;
    void list_disabled(smi::native::NativeDisabledDevices &out) const;
    // Card (enabled or disabled) whose PCI address is exactly `bdf`, else kNoCard.
    std::uint32_t find_bdf(const char *bdf) const;

    std::uint32_t governor(std::uint32_t card) const noexcept {
        return cards_[card].governor.load(std::memory_order_acquire);
    }
    void set_governor(std::uint32_t card, std::uint32_t profile);

    void read_counters(std::uint32_t card, smi::native::NativeDevicePerformanceCounter &out);

    // The device file of card slot `card` that the library opens at init; empty
    // for none (the card then reports its default files and opens nothing).
    // False, and nothing changes, for a path that is not absolute or too long.
    bool set_device_node(std::uint32_t card, std::string_view path);
    std::string device_node(std::uint32_t card) const;

private:
    // Counters are piecewise: the core clock is constant between governor
    // changes, so the state at the last change plus the elapsed part gives
    // the current totals.
    struct CardState {
        std::mutex mutex;
        std::atomic<std::uint32_t> governor{0};  // written under mutex, read without it
        double since_s = 0.0;                    // guarded by mutex, as is everything below
        double cycles_at_since = 0.0;
        double task_at_since[kCoresPerCard] = {};
        std::uint64_t last_cycles[kCoresPerCard] = {};
        std::uint64_t last_task[kCoresPerCard] = {};
    };

    mutable std::mutex membership_mutex_;  // serialises writers of size_ and disabled_, and list snapshots
    std::atomic<bool> initialized_{false};
    std::atomic<std::uint32_t> size_{kDefaultCardCount};
    std::atomic<bool> disabled_[kMaxCards]{};
    CardState cards_[kMaxCards]{};
    char node_paths_[kMaxCards][kNodePathBytes]{};  // NUL-terminated; guarded by membership_mutex_
};

extern constinit Fleet g_fleet;

}  // namespace velmora_sim
