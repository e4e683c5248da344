// Temperatures, memory use, performance counters and the utilization
// observer that samples the counters in the background.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "scheduler/scheduler.hpp"
#include "smi/device.hpp"
#include "smi/native.hpp"
#include "smi/record_value.hpp"
#include "smi/result.hpp"
#include "smi/text.hpp"

namespace smi {

// The temperatures of a card, in degrees Celsius.
class DeviceTemperature : public RecordValue<native::NativeDeviceTemperature> {
public:
    double soc_peak() const noexcept { return raw_.soc_peak; }
    double ambient() const noexcept { return raw_.ambient; }
};

class MemoryBlock : public RecordValue<native::NativeMemoryBlock> {
public:
    using RecordValue::RecordValue;

    // The valid core indices; a count above 64 is an internal failure.
    std::span<const std::uint32_t> core() const { return valid_entries(raw_.core_count, raw_.cores); }
    std::uint64_t total_bytes() const noexcept { return raw_.total_bytes; }
    std::uint64_t in_use_bytes() const noexcept { return raw_.in_use_bytes; }
};

class Memory : public RecordValue<native::NativeMemory> {
public:
    using RecordValue::RecordValue;

    // The valid blocks as values; a count above 64 is an internal failure.
    auto memory() const { return values_of<MemoryBlock>(valid_entries(raw_.block_count, raw_.blocks)); }
};

// The four kinds of memory of a card: the native record whole (71,712 bytes,
// too large for small thread stacks, so it lives on the heap), filled in place.
// Each kind is copied out of it when asked for. Movable, not copyable.
class MemoryUtilization : public RecordValue<std::unique_ptr<native::NativeMemoryUtilization>> {
public:
    // A zero record, as call() fills it in place.
    MemoryUtilization() { raw_ = std::make_unique<native::NativeMemoryUtilization>(); }

    Memory dram() const { return Memory(raw_->dram); }
    Memory dram_shared() const { return Memory(raw_->dram_shared); }
    Memory sram() const { return Memory(raw_->sram); }
    Memory instruction() const { return Memory(raw_->instruction); }
};

class PePerformanceCounter : public RecordValue<native::NativePePerformanceCounter> {
public:
    using RecordValue::RecordValue;

    // The epoch plus the stamped whole seconds; 2^63 seconds or more cannot be
    // represented and is an internal failure.
    std::chrono::sys_seconds timestamp() const;
    std::uint32_t core() const noexcept { return raw_.core; }
    std::uint64_t cycle_count() const noexcept { return raw_.cycle_count; }
    std::uint64_t task_execution_cycle() const noexcept { return raw_.task_execution_cycle; }
};

class DevicePerformanceCounter : public RecordValue<native::NativeDevicePerformanceCounter> {
public:
    // The valid entries as values; a count above 64 is an internal failure.
    auto pe_performance_counters() const {
        return values_of<PePerformanceCounter>(valid_entries(raw_.pe_count, raw_.pe_performance_counters));
    }
};

struct CoreUtilization {
    double pe_usage_percentage;
    std::uint32_t core;
    std::uint32_t time_window_mil;
};

// Utilization of each PE core between two snapshots, by the observer's
// documented rule, which callers rely on. The command line compares its own
// snapshots by another rule on purpose (cores paired by number, no value where
// counters went back): a display must not show a made-up 0% for a card whose
// counters were reset or whose cores changed.
// - Entries pair by position (entry i of the older with entry i of the newer),
//   never by core number; the surplus of the longer list is ignored, and `core`
//   is the newer entry's.
// - Cycle counter lower in the newer entry (it went backwards, as after a card
//   reset): 0.0 with a window of 0. Equal: 0.0 with the window. Higher: the
//   task-cycle difference over the cycle difference, times 100; both are u64
//   differences turned into doubles, the task one taken modulo 2^64 unchecked,
//   so the percentage is not clamped (above 100, or huge, when the task
//   counter ran ahead or went backwards).
// - Window: whole milliseconds between the two whole-second timestamps, low
//   32 bits; 0 when the newer timestamp is the earlier.
// A count above 64 or a timestamp of 2^63 seconds or more is an internal failure.
std::vector<CoreUtilization> core_utilization(const DevicePerformanceCounter &previous,
                                              const DevicePerformanceCounter &current);

struct ObserverOpt {
    std::vector<Device> devices;
    std::uint32_t interval = 500;  // milliseconds

    // Every listed device, interval 500 ms.
    static Result<ObserverOpt> create();
    void set_devices(std::vector<Device> d) { devices = std::move(d); }
    void set_interval(std::uint32_t ms) { interval = ms; }
};

// The last two snapshots of every observed device, behind one readers-writer
// lock shared by the observer and its sampling task.
class SharedCounterMap {
public:
    struct Pair {
        DevicePerformanceCounter previous;
        DevicePerformanceCounter current;
    };

    // One sampling pass over `devices`, holding the write lock throughout. The
    // first native error ends the pass; an exception escaping it poisons the map.
    Result<void> update(const std::vector<Device> &devices);

    // "Internal error" when the map is poisoned, empty or lacks the device.
    Result<std::vector<CoreUtilization>> utilization(Device device) const;

    bool poisoned() const;

private:
    mutable std::shared_mutex lock_;
    bool poisoned_ = false;                     // guarded by lock_; never cleared once set
    std::unordered_map<Device, Pair> entries_;  // guarded by lock_; entries never removed
};

Result<void> update_utilization(const std::vector<Device> &devices, SharedCounterMap &map);

// Body of the sampling task: a pass on every tick of a periodic timer after
// tick 0, until a pass fails or the task is aborted. An interval of 0 ends at once.
void run_periodically(Result<void> (*pass)(const std::vector<Device> &, SharedCounterMap &),
                      const std::shared_ptr<SharedCounterMap> &map, const std::vector<Device> &devices,
                      std::uint32_t interval, sched::TaskContext &context);

class Observer {
public:
    // Two passes 100 ms apart on the calling thread, then the sampling task on `scheduler`.
    static Result<std::unique_ptr<Observer>> create(sched::Scheduler &scheduler);
    static Result<std::unique_ptr<Observer>> create_with_opt(sched::Scheduler &scheduler, ObserverOpt opt);

    Observer(const Observer &) = delete;
    Observer &operator=(const Observer &) = delete;
    ~Observer();

    // In a process forked from the one that created the observer: "Internal
    // error" without touching the map, whose lock may have been copied while a
    // sampling thread of the parent held it (no thread here would release it).
    Result<std::vector<CoreUtilization>> get_core_utilization(Device device) const;

private:
    Observer(std::shared_ptr<SharedCounterMap> counters, sched::TaskHandle task);

    bool in_creating_process() const noexcept;

    std::shared_ptr<SharedCounterMap> counters_;  // never destroyed in a forked child (see ~Observer)
    std::optional<sched::TaskHandle> task_;
    std::uint64_t process_generation_;  // sched::process_generation() of the creating process
};

}  // namespace smi
