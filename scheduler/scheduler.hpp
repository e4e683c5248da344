// Background task scheduler: a fixed pool of worker threads that run blocking
// tasks, abortable task handles, and a drift-free periodic timer for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sched {

namespace detail {
struct TaskState;
struct Core;
}  // namespace detail

// Number of CPUs in the calling thread's affinity mask; never less than 1.
std::size_t available_cpus();

// What a running task body uses to wait. Every wait ends early, returning false,
// once the task is aborted (directly or by the scheduler shutting down).
class TaskContext {
public:
    using clock = std::chrono::steady_clock;

    TaskContext(const TaskContext &) = delete;
    TaskContext &operator=(const TaskContext &) = delete;

    // True when `deadline` was reached, false when the task was aborted before
    // or during the wait. A deadline in the past returns at once.
    bool wait_until(clock::time_point deadline);
    bool wait_for(clock::duration timeout) { return wait_until(clock::now() + timeout); }

    // True once the task has been asked to stop.
    bool aborted() const;

private:
    friend struct detail::Core;
    explicit TaskContext(detail::TaskState &state) : state_(state) {}
    detail::TaskState &state_;
};

// Cheap, copyable reference to a spawned task. An empty (default-constructed)
// handle refers to no task: abort() does nothing and finished() is true.
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop at its next wait; a wait already in progress returns
    // false at once. Code running between waits is not interrupted. A task
    // aborted before a worker picks it up never runs its body. Never blocks on
    // the task; safe to call any number of times, from any thread.
    void abort() const;

    // True once the task will run no more code: its body returned (or threw), or
    // it was dropped without running. The body's captures are released by then.
    bool finished() const;

    bool valid() const { return state_ != nullptr; }

private:
    friend class Scheduler;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Fixed pool of worker threads running blocking tasks in spawn order. A task
// occupies its worker until the body returns. Not copyable or movable: the
// worker threads refer to it.
class Scheduler {
public:
    using Body = std::function<void(TaskContext &)>;
    // Called on the constructing thread just before worker `index` is started;
    // an exception thrown from it is handled exactly like a failure to start
    // that thread. Lets tests exercise the start-failure path.
    using StartHook = std::function<void(std::size_t index)>;

    // Starts `workers` threads named "velmora-worker". Throws
    // std::invalid_argument for 0 workers; if a thread cannot be started, stops
    // and joins the ones already running and rethrows (std::system_error).
    explicit Scheduler(std::size_t workers = available_cpus(), StartHook before_start = {});
    ~Scheduler();

    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // Queues `body` for an idle worker. After shutdown (or in a forked child)
    // the returned task is already finished and its body never runs.
    // Throws std::invalid_argument for an empty body.
    TaskHandle spawn(Body body);

    // Aborts every task, drops the queued ones, and blocks until all worker
    // threads have exited; a pass of task code that is running finishes first.
    // Idempotent. Must not be called from inside a task body (it would join its
    // own thread). In a process forked from the creator it only abandons the
    // inherited state (see scheduler.cpp).
    void shutdown();

    std::size_t worker_count() const { return worker_count_; }

private:
    // Owns the threads, lock, condition variables and queues. Released without
    // being destroyed in a forked child, where its locks may be held forever.
    std::unique_ptr<detail::Core> core_;
    const std::size_t worker_count_;
    const std::uint64_t owner_generation_;  // process_generation() of the creating process
};

// Ticks on the fixed grid start + k * period (k = 0, 1, 2, ...) for use inside a
// task body. Tick 0 is due at start, so the first tick() returns at once. Ticks
// that fell due while the caller was busy are not skipped: they return back to
// back until the caller is ahead of the grid again, which is never shifted.
// A period of zero (or less) disables the timer: every tick() returns false
// without waiting, so a `while (timer.tick(ctx))` loop ends immediately.
class PeriodicTimer {
public:
    using clock = std::chrono::steady_clock;

    explicit PeriodicTimer(std::chrono::milliseconds period, clock::time_point start = clock::now());
    // `interval_ms` milliseconds: interval_ms / 1000 seconds plus the remainder in ms.
    explicit PeriodicTimer(std::uint32_t interval_ms, clock::time_point start = clock::now());

    PeriodicTimer(const PeriodicTimer &) = delete;
    PeriodicTimer &operator=(const PeriodicTimer &) = delete;

    // Waits until the next tick is due. False when the task is aborted (or the
    // timer is disabled); the tick is then not consumed.
    bool tick(TaskContext &ctx);

    std::chrono::milliseconds period() const { return period_; }
    // Due time of the tick the next call to tick() waits for.
    clock::time_point next_due() const;

private:
    std::chrono::milliseconds period_;
    clock::time_point start_;
    std::int64_t next_index_ = 0;
};

}  // namespace sched
