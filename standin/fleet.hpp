// State of the simulated fleet: size, enabled cards, governor profiles, device
// nodes and the per-core cycle counters. It lives in a file mapped by every
// process that joins the same fleet (fleet_file.hpp), as a host's cards are
// shared by its processes; only whether this process initialised the library
// is its own.
//
// Writers hold a lock that survives its holder's death (a robust mutex); per-call
// checks read atomics only. A change of several fields is written beside the
// state it replaces and published by one atomic store, so a process that dies
// halfway through a change leaves the state before it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "smi/native.hpp"
#include "standin/handles.hpp"

namespace velmora_sim {

// A process-shared mutex whose holder may die: the next locker takes it over.
class RobustMutex {
public:
    void init() noexcept;
    void lock() noexcept;
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// A card's counters at its last governor change: the core clock is constant
// between changes, so this state plus the elapsed part gives the current totals.
struct ClockState {
    std::atomic<std::uint32_t> governor;
    std::atomic<double> since_s;
    std::atomic<double> cycles_at_since;
    std::atomic<double> task_at_since[kCoresPerCard];
};

struct SharedCard {
    RobustMutex mutex;                     // serialises governor changes and counter reads
    std::atomic<std::uint32_t> clock_now;  // which of `clock` is current
    ClockState clock[2];
    std::atomic<std::uint64_t> last_cycles[kCoresPerCard];  // guarded by mutex
    std::atomic<std::uint64_t> last_task[kCoresPerCard];
    std::atomic<std::uint32_t> node_now;  // which of `node` is current; written under the fleet's mutex
    char node[2][kNodePathBytes];         // NUL-terminated
};

struct SharedFleet {
    std::uint64_t magic;
    std::uint64_t bytes;    // sizeof(SharedFleet) of the build that made it
    std::int64_t epoch_ns;  // steady clock when the fleet was made: the time base of its readings
    RobustMutex mutex;      // serialises writers of size, disabled and the nodes
    std::atomic<std::uint32_t> size;
    std::atomic<bool> disabled[kMaxCards];
    SharedCard cards[kMaxCards];
};

inline constexpr std::uint64_t kFleetMagic = 0x31544545'4C465356ULL;  // "VSFLEET1"

// Makes `fleet` the default fleet of 4 cards, in place in fresh memory.
void make_fleet(SharedFleet &fleet, std::int64_t epoch_ns);

class Fleet {
public:
    constexpr Fleet() = default;
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
    void mark_initialized() noexcept { initialized_.store(true, std::memory_order_release); }
    void mark_uninitialized() noexcept { initialized_.store(false, std::memory_order_release); }

    std::uint32_t size() const noexcept { return shared().size.load(std::memory_order_acquire); }

    // Card slot of `handle` when that card is in the fleet and enabled, else kNoCard.
    std::uint32_t active_card(std::uint32_t handle) const noexcept {
        const std::uint32_t card = card_of(handle);
        const SharedFleet &fleet = shared();
        if (card >= fleet.size.load(std::memory_order_acquire) ||
            fleet.disabled[card].load(std::memory_order_acquire)) {
            return kNoCard;
        }
        return card;
    }

    // Default fleet, all cards enabled on the Performance profile, without
    // device nodes; this process's library is not initialised.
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
        const SharedCard &state = shared().cards[card];
        return state.clock[state.clock_now.load(std::memory_order_acquire)].governor.load(std::memory_order_acquire);
    }
    void set_governor(std::uint32_t card, std::uint32_t profile);

    void read_counters(std::uint32_t card, smi::native::NativeDevicePerformanceCounter &out);

    // The device file of card slot `card` that the library opens at init; empty
    // for none (the card then reports its default files and opens nothing).
    // False, and nothing changes, for a path that is not absolute or too long.
    bool set_device_node(std::uint32_t card, std::string_view path);
    std::string device_node(std::uint32_t card) const;

    // Seconds since the fleet was made, on the steady clock every process shares.
    double uptime_seconds() const noexcept;

    // The fleet state this process uses from now on (see fleet_file.hpp).
    void use(SharedFleet *fleet) noexcept { shared_.store(fleet, std::memory_order_release); }

private:
    SharedFleet &shared() const noexcept;

    std::atomic<bool> initialized_{false};
    std::atomic<SharedFleet *> shared_{nullptr};
};

extern constinit Fleet g_fleet;

}  // namespace velmora_sim
