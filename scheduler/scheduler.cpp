// Worker pool, task state and abort handling behind sched::Scheduler.
#include "scheduler/scheduler.hpp"

#include "scheduler/process.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace sched {

namespace {

constexpr const char *kWorkerName = "velmora-worker";  // comm names are at most 15 chars

}  // namespace

std::size_t available_cpus() {
    // The mask may be larger than a static cpu_set_t on very big machines: the
    // kernel then fails with EINVAL and a bigger set is tried.
    for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(ncpus);
        if (set == nullptr)
            break;
        const std::size_t size = CPU_ALLOC_SIZE(ncpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const bool too_small = rc != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (count > 0)
            return static_cast<std::size_t>(count);
        if (!too_small)
            break;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

namespace detail {

struct TaskState {
    explicit TaskState(Scheduler::Body b) : body(std::move(b)), owner_generation(process_generation()) {}

    void abort() {
        {
            std::lock_guard<std::mutex> lock(mu);
            aborted = true;
        }
        cv.notify_all();
    }

    // For a task no worker will ever see (never queued, or taken out of the
    // queue by shutdown): nobody else touches its body.
    void drop() {
        abort();
        body = nullptr;
        finished.store(true, std::memory_order_release);
    }

    // Touched only by whoever holds the task: the spawner until it is queued,
    // then the worker that dequeued it (or shutdown, for a dropped task).
    Scheduler::Body body;

    std::mutex mu;
    std::condition_variable cv;  // signalled when `aborted` is set
    bool aborted = false;        // guarded by mu

    // Set once the body is gone; read without a lock by TaskHandle::finished().
    std::atomic<bool> finished{false};

    const std::uint64_t owner_generation;  // process_generation() of the spawning process
};

struct Core {
    explicit Core(std::size_t workers) : current(workers) { threads.reserve(workers); }

    void worker_loop(std::size_t index) {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            work_cv.wait(lock, [this] { return stop || !queue.empty(); });
            if (stop)
                return;
            std::shared_ptr<TaskState> task = std::move(queue.front());
            queue.pop_front();
            // Dequeue and publish in `current` under one lock: shutdown then either
            // sees the task here and aborts it, or the worker sees `stop` first.
            current[index] = task;
            lock.unlock();
            run(*task);
            lock.lock();
            current[index].reset();
        }
    }

    static void run(TaskState &task) {
        bool aborted_before_start;
        {
            std::lock_guard<std::mutex> lock(task.mu);
            aborted_before_start = task.aborted;
        }
        Scheduler::Body body = std::exchange(task.body, nullptr);
        if (!aborted_before_start) {
            TaskContext ctx(task);
            try {
                body(ctx);
            } catch (...) {
                // An exception escaping a body ends that task, not the worker; bodies
                // report their own errors.
            }
        }
        body = nullptr;  // release the captures before the task counts as finished
        task.finished.store(true, std::memory_order_release);
    }

    // Safe to call more than once and from several threads: later callers block
    // on join_mu until the first has joined everything.
    void stop_and_join() {
        std::lock_guard<std::mutex> join_lock(join_mu);
        std::deque<std::shared_ptr<TaskState>> dropped;
        {
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
            dropped.swap(queue);
            for (auto &task : current) {
                if (task)
                    task->abort();  // lock order: Core::mu, then TaskState::mu
            }
        }
        work_cv.notify_all();
        // Bodies of dropped tasks are released outside the lock: their captures'
        // destructors may do anything.
        for (auto &task : dropped)
            task->drop();
        for (auto &t : threads) {
            if (t.joinable())
                t.join();
        }
    }

    std::mutex mu;
    std::condition_variable work_cv;                  // signalled when `queue` grows or `stop` is set
    bool stop = false;                                // guarded by mu
    std::deque<std::shared_ptr<TaskState>> queue;     // guarded by mu
    std::vector<std::shared_ptr<TaskState>> current;  // guarded by mu; task run by worker i, or null

    std::mutex join_mu;  // serialises stop_and_join
    // Started in the constructor and joined in stop_and_join, both on threads
    // that own the Scheduler; workers never touch it.
    std::vector<std::thread> threads;
};

}  // namespace detail

bool TaskContext::wait_until(clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(state_.mu);
    // The predicate is checked before blocking, so an abort that came earlier
    // (or a deadline already past) returns without waiting.
    return !state_.cv.wait_until(lock, deadline, [this] { return state_.aborted; });
}

bool TaskContext::aborted() const {
    std::lock_guard<std::mutex> lock(state_.mu);
    return state_.aborted;
}

void TaskHandle::abort() const {
    // In a forked child the task does not run and its lock may have been copied
    // while held by a thread of the parent: leave it alone.
    if (state_ && state_->owner_generation == process_generation())
        state_->abort();
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

Scheduler::Scheduler(std::size_t workers, StartHook before_start)
    : worker_count_(workers), owner_generation_(process_generation()) {
    if (workers == 0)
        throw std::invalid_argument("a scheduler needs at least one worker thread");
    core_ = std::make_unique<detail::Core>(workers);
    detail::Core *core = core_.get();
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            if (before_start)
                before_start(i);
            core->threads.emplace_back([core, i] { core->worker_loop(i); });
            // Named from here rather than by the worker so the name is in place when
            // the constructor returns. Naming is cosmetic: a failure is ignored.
            (void)pthread_setname_np(core->threads.back().native_handle(), kWorkerName);
        }
    } catch (...) {
        core->stop_and_join();
        throw;
    }
}

Scheduler::~Scheduler() { shutdown(); }

TaskHandle Scheduler::spawn(Body body) {
    if (!body)
        throw std::invalid_argument("cannot spawn an empty task body");
    auto state = std::make_shared<detail::TaskState>(std::move(body));
    if (!core_ || process_generation() != owner_generation_) {
        // A forked child has no workers, and the inherited lock may be held forever.
        state->drop();
        return TaskHandle(std::move(state));
    }
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (!core_->stop) {
            core_->queue.push_back(state);
            queued = true;
        }
    }
    if (queued) {
        core_->work_cv.notify_one();
    } else {
        state->drop();  // shut down already; released outside the lock
    }
    return TaskHandle(std::move(state));
}

void Scheduler::shutdown() {
    if (!core_)
        return;
    if (process_generation() != owner_generation_) {
        // A forked child: the workers do not exist here, and the copied mutexes
        // and condition variables may be held or have waiters that never leave
        // (destroying such a condition variable blocks forever). Abandon the whole
        // core on purpose: no lock, no join, no destructor. Destroying the
        // joinable std::thread objects would call std::terminate.
        abandon(core_.release());
        return;
    }
    core_->stop_and_join();
}

}  // namespace sched
