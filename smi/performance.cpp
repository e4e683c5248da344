// Performance counters and the utilization observer engine.
#include "smi/performance.hpp"

#include <limits>
#include <mutex>
#include <thread>

#include "scheduler/process.hpp"
#include "smi/lib.hpp"

namespace smi {

std::chrono::sys_seconds PePerformanceCounter::timestamp() const {
    if (raw_.timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        internal_failure("overflow when adding duration to instant");
    return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(raw_.timestamp)));
}

std::vector<CoreUtilization> core_utilization(const DevicePerformanceCounter &previous,
                                              const DevicePerformanceCounter &current) {
    const auto prev = previous.pe_performance_counters();
    const auto cur = current.pe_performance_counters();
    const std::size_t n = std::min(prev.size(), cur.size());
    std::vector<CoreUtilization> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const PePerformanceCounter p = prev[i];
        const PePerformanceCounter c = cur[i];
        const auto p_time = p.timestamp();
        const auto c_time = c.timestamp();
        if (c.cycle_count() < p.cycle_count()) {
            out.push_back({0.0, c.core(), 0});
            continue;
        }
        // Whole milliseconds between the readings, truncated to their low 32 bits.
        std::uint32_t window = 0;
        if (c_time >= p_time) {
            const auto seconds = static_cast<std::uint64_t>((c_time - p_time).count());
            window = static_cast<std::uint32_t>(seconds * 1000u);
        }
        double percentage = 0.0;
        if (c.cycle_count() > p.cycle_count()) {
            const std::uint64_t task = c.task_execution_cycle() - p.task_execution_cycle();
            const std::uint64_t cycles = c.cycle_count() - p.cycle_count();
            percentage = static_cast<double>(task) / static_cast<double>(cycles) * 100.0;
        }
        out.push_back({percentage, c.core(), window});
    }
    return out;
}

Result<ObserverOpt> ObserverOpt::create() {
    auto devices = list_devices();
    if (!devices)
        return devices.error();
    return ObserverOpt{devices->to_vector(), 500};
}

namespace {
// Exclusive hold of the map that marks it poisoned when the holder is left by
// an exception, so readers never see the half-written state as good.
class PoisoningWriteLock {
public:
    PoisoningWriteLock(std::shared_mutex &mutex, bool &poisoned)
        : lock_(mutex), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisoningWriteLock() {
        if (std::uncaught_exceptions() > exceptions_)
            poisoned_ = true;
    }
    PoisoningWriteLock(const PoisoningWriteLock &) = delete;
    PoisoningWriteLock &operator=(const PoisoningWriteLock &) = delete;

private:
    std::unique_lock<std::shared_mutex> lock_;
    bool &poisoned_;
    int exceptions_;
};
}  // namespace

Result<void> SharedCounterMap::update(const std::vector<Device> &devices) {
    PoisoningWriteLock guard(lock_, poisoned_);
    if (poisoned_)
        return SmiError::Internal;
    for (Device device : devices) {
        auto reading = device.device_performance_counter();
        if (!reading)
            return reading.error();
        auto found = entries_.find(device);
        if (found != entries_.end()) {
            found->second.previous = found->second.current;
            found->second.current = *reading;
        } else {
            entries_.emplace(device, Pair{*reading, *reading});
        }
    }
    return {};
}

Result<std::vector<CoreUtilization>> SharedCounterMap::utilization(Device device) const {
    std::shared_lock guard(lock_);
    if (poisoned_)
        return SmiError::Internal;
    const auto found = entries_.find(device);
    if (found == entries_.end())
        return SmiError::Internal;
    return core_utilization(found->second.previous, found->second.current);
}

bool SharedCounterMap::poisoned() const {
    std::shared_lock guard(lock_);
    return poisoned_;
}

Result<void> update_utilization(const std::vector<Device> &devices, SharedCounterMap &map) {
    return map.update(devices);
}

void run_periodically(Result<void> (*pass)(const std::vector<Device> &, SharedCounterMap &),
                      const std::shared_ptr<SharedCounterMap> &map, const std::vector<Device> &devices,
                      std::uint32_t interval, sched::TaskContext &context) {
    sched::PeriodicTimer timer(interval);
    if (!timer.tick(context))
        return;
    while (timer.tick(context)) {
        // The first failing pass ends the task; its error has nobody to go to.
        if (!pass(devices, *map))
            return;
    }
}

Result<std::unique_ptr<Observer>> Observer::create(sched::Scheduler &scheduler) {
    auto opt = ObserverOpt::create();
    if (!opt)
        return opt.error();
    return create_with_opt(scheduler, std::move(opt).value());
}

Result<std::unique_ptr<Observer>> Observer::create_with_opt(sched::Scheduler &scheduler, ObserverOpt opt) {
    auto counters = std::make_shared<SharedCounterMap>();
    if (auto first = counters->update(opt.devices); !first)
        return first.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto second = counters->update(opt.devices); !second)
        return second.error();
    // The task owns its own copy of the device list and a reference to the map;
    // it never touches the Observer.
    auto task = scheduler.spawn(
        [counters, devices = std::move(opt.devices), interval = opt.interval](sched::TaskContext &context) {
            try {
                run_periodically(update_utilization, counters, devices, interval, context);
            } catch (...) {
                // An internal failure already wrote its diagnostic and poisoned the
                // map; the task just ends.
            }
        });
    return std::unique_ptr<Observer>(new Observer(std::move(counters), std::move(task)));
}

Observer::Observer(std::shared_ptr<SharedCounterMap> counters, sched::TaskHandle task)
    : counters_(std::move(counters)), task_(std::move(task)), process_generation_(sched::process_generation()) {}

bool Observer::in_creating_process() const noexcept { return sched::process_generation() == process_generation_; }

Result<std::vector<CoreUtilization>> Observer::get_core_utilization(Device device) const {
    if (!in_creating_process()) [[unlikely]]
        return SmiError::Internal;
    return counters_->utilization(device);
}

Observer::~Observer() {
    if (!in_creating_process()) {
        // A forked child: the map's lock may be held forever by a sampling
        // thread that exists only in the parent, and destroying a held lock is
        // undefined, so the map is never destroyed here. Aborting the task is
        // left alone too: the scheduler makes that a no-op in a child.
        sched::abandon(new std::shared_ptr<SharedCounterMap>(std::move(counters_)));
        return;
    }
    if (task_)
        task_->abort();
}

}  // namespace smi
