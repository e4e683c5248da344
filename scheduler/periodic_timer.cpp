// Fixed-grid periodic timer for task bodies running on sched::Scheduler.
#include "scheduler/scheduler.hpp"

namespace sched {

PeriodicTimer::PeriodicTimer(std::chrono::milliseconds period, clock::time_point start)
    : period_(period), start_(start) {}

PeriodicTimer::PeriodicTimer(std::uint32_t interval_ms, clock::time_point start)
    : PeriodicTimer(std::chrono::seconds(interval_ms / 1000) + std::chrono::milliseconds(interval_ms % 1000), start) {}

PeriodicTimer::clock::time_point PeriodicTimer::next_due() const {
    // Computed from the start each time rather than accumulated, so the grid
    // never drifts however late the caller comes back.
    return start_ + period_ * next_index_;
}

bool PeriodicTimer::tick(TaskContext &ctx) {
    // A zero period would make every tick due at once: a caller looping on
    // tick() would spin. Such a timer never ticks instead.
    if (period_ <= std::chrono::milliseconds::zero())
        return false;
    if (!ctx.wait_until(next_due()))
        return false;
    ++next_index_;
    return true;
}

}  // namespace sched
