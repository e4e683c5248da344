// Tests for the background scheduler: worker pool, abort, shutdown, fork and the periodic timer.
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/cpp/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sched::PeriodicTimer;
using sched::Scheduler;
using sched::TaskContext;
using sched::TaskHandle;
using Clock = std::chrono::steady_clock;
using test_support::eventually;

constexpr auto kPrompt = 2s;  // "promptly": far below the 1 h waits the tasks are in
// Far longer than the limits the tests poll with, so a wait of this length that returns during a
// test was ended by an abort, not by its deadline.
constexpr auto kLongWait = 1h;
// At 14 characters the name fits the 15 that Linux keeps for a thread, so both /proc and
// pthread_getname_np give it back uncut and it can be compared whole.
constexpr const char *kWorkerName = "velmora-worker";

// Asks the kernel instead of the scheduler: each directory under /proc/self/task is one live
// thread of this process, so a worker that was never joined shows up here whatever the scheduler
// reports.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);  // a thread that just exited leaves an empty name
        names.push_back(name);
    }
    return names;
}

std::size_t thread_count() { return thread_names().size(); }

// The thread count to compare against later. A thread is started and joined
// first: some runtimes (ThreadSanitizer's) start a helper thread of their own
// on the first thread creation.
std::size_t baseline_thread_count() {
    std::thread([] {}).join();
    return thread_count();
}

// Matches on the exact name, so the main thread and any runtime helper thread stay out of the
// count. It covers the workers of every scheduler alive in the process, which is why tests that
// expect exact numbers first wait for it to reach 0.
std::size_t worker_threads() {
    std::size_t n = 0;
    for (const auto &name : thread_names())
        n += name == kWorkerName;
    return n;
}

// Counts the CPUs in a list such as "0-3,6,8-9" (Cpus_allowed_list in /proc).
std::size_t count_cpu_list(const std::string &list) {
    std::size_t total = 0;
    std::stringstream ss(list);
    std::string range;
    while (std::getline(ss, range, ',')) {
        const auto dash = range.find('-');
        if (dash == std::string::npos) {
            total += 1;
        } else {
            // Both ends of a range are included, hence the + 1. "0-3,6,8-9" gives 4 + 1 + 2 = 7.
            total += std::stoul(range.substr(dash + 1)) - std::stoul(range.substr(0, dash)) + 1;
        }
    }
    return total;
}

// Gives a second opinion on the CPU count, taken from /proc instead of the affinity call. It reads
// thread-self, not self, because a mask belongs to one thread and the caller may be a helper
// thread with its own. The result is 0 if the line is not found, which no valid count equals.
std::size_t cpus_allowed_by_proc() {
    std::ifstream status("/proc/thread-self/status");
    const std::string key = "Cpus_allowed_list:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            std::string list = line.substr(key.size());
            // The kernel puts a tab between the colon and the list.
            list.erase(0, list.find_first_not_of(" \t"));
            return count_cpu_list(list);
        }
    }
    return 0;
}

std::string current_thread_name() {
    // 16 bytes is the Linux limit for a thread name with its terminator. The zero fill leaves an
    // empty string if the call fails.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Runs `body` as a task on its own one-worker scheduler and waits for it to end.
void run_in_task(const Scheduler::Body &body, Clock::duration limit = 30s) {
    Scheduler s(1);
    TaskHandle h = s.spawn(body);
    ASSERT_TRUE(eventually([&] { return h.finished(); }, limit)) << "task did not finish";
}

double ms_since(Clock::time_point origin, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

// ---------------------------------------------------------------- available_cpus

TEST(AvailableCpus, MatchesAffinityMask) {
    const std::size_t n = sched::available_cpus();
    EXPECT_GE(n, 1u);
    EXPECT_EQ(n, cpus_allowed_by_proc());
}

TEST(AvailableCpus, FollowsARestrictedMask) {
    // Affinity is per thread: restrict a helper thread to a single CPU.
    std::size_t seen = 0, proc = 0;
    // Starts as a failure, so the early return in the thread also trips the ASSERT after the join.
    int rc = -1;
    // The restricted mask disappears with this thread, so the main thread and later tests keep the
    // full one.
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            return;
        // Looks for a CPU that is already allowed, since CPU 0 may be outside the mask of a
        // container or a pinned process.
        int first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        rc = sched_setaffinity(0, sizeof set, &set);
        // Both counts have to be taken on this thread, after its mask has changed; on the main
        // thread they would show the unrestricted mask.
        seen = sched::available_cpus();
        proc = cpus_allowed_by_proc();
    });
    t.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(proc, 1u);
    EXPECT_EQ(seen, 1u);
}

// ---------------------------------------------------------------- workers

TEST(Scheduler, StartsNamedWorkerThreads) {
    // Joined workers of an earlier test may still be listed in /proc for a moment and would upset
    // the exact counts below.
    ASSERT_TRUE(eventually([] { return worker_threads() == 0; }));
    for (std::size_t n : {1u, 3u}) {
        Scheduler s(n);
        EXPECT_EQ(s.worker_count(), n);
        // Counted once without polling, so the workers must already exist and carry their name
        // when the constructor returns.
        EXPECT_EQ(worker_threads(), n);
    }
    Scheduler by_default;
    EXPECT_EQ(by_default.worker_count(), sched::available_cpus());
    EXPECT_EQ(worker_threads(), sched::available_cpus());
}

TEST(Scheduler, RejectsZeroWorkersAndEmptyBodies) {
    EXPECT_THROW(Scheduler(0), std::invalid_argument);
    Scheduler s(1);
    EXPECT_THROW(s.spawn(nullptr), std::invalid_argument);
}

TEST(Scheduler, SpawnRunsBodyOnAWorkerAndReleasesIt) {
    Scheduler s(2);
    std::promise<std::pair<std::thread::id, std::string>> where;
    auto sentinel = std::make_shared<int>(0);
    // Observes the captured object without keeping it alive.
    std::weak_ptr<int> watch = sentinel;
    // The move leaves the test without a reference of its own, so the body and any copies of it
    // are the only owners and watch expires when the last of them is destroyed.
    TaskHandle h = s.spawn([&where, sentinel = std::move(sentinel)](TaskContext &) {
        where.set_value({std::this_thread::get_id(), current_thread_name()});
    });
    auto f = where.get_future();
    // The bounded wait turns a body that never runs into a failure instead of a hang.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    const auto [id, name] = f.get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(name, kWorkerName);
    ASSERT_TRUE(eventually([&] { return h.finished(); }));
    // Checked without polling, straight after finished() turned true: the scheduler has to destroy
    // the body before it reports the task as finished.
    EXPECT_TRUE(watch.expired()) << "the body's captures outlive the finished task";
}

TEST(Scheduler, RunsAsManyTasksAtOnceAsItHasWorkers) {
    // Each task waits until all three are in; with fewer than three workers
    // running them concurrently, nobody sees the third arrive.
    constexpr int kWorkers = 3;
    Scheduler s(kWorkers);
    std::atomic<int> arrived{0}, met{0};
    std::vector<TaskHandle> handles;
    for (int i = 0; i < kWorkers; ++i) {
        handles.push_back(s.spawn([&](TaskContext &ctx) {
            ++arrived;
            // Shorter than the 15 s limit below, so a pool that is too small still lets every task
            // end and fails on the count. With two workers, the first task to leave has seen only
            // 2 arrivals, so met cannot reach 3.
            const auto deadline = Clock::now() + 10s;
            while (arrived.load() < kWorkers && Clock::now() < deadline) {
                // False means the task was aborted, so the body gives up at once, as each body
                // that loops on a wait should.
                if (!ctx.wait_for(2ms))
                    return;
            }
            if (arrived.load() == kWorkers)
                ++met;
        }));
    }
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &h : handles)
                if (!h.finished())
                    return false;
            return true;
        },
        15s));
    EXPECT_EQ(met.load(), kWorkers);
}

// The two throwing bodies go in first, one for each worker, so the 100 counting tasks depend on
// both workers surviving. An exception that escaped a thread's function would end the whole
// process through std::terminate.
TEST(Scheduler, QueuedTasksAllRunAndAThrowingBodyDoesNotKillItsWorker) {
    Scheduler s(2);
    std::atomic<int> ran{0};
    std::vector<TaskHandle> handles;
    handles.push_back(s.spawn([](TaskContext &) { throw std::runtime_error("task failed"); }));
    // Not derived from std::exception, so a handler for that type alone would miss it.
    handles.push_back(s.spawn([](TaskContext &) { throw 42; }));
    for (int i = 0; i < 100; ++i)
        handles.push_back(s.spawn([&](TaskContext &) { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran.load() == 100; }));
    // The list includes the two tasks that threw: ending by exception also counts as finished.
    for (auto &h : handles)
        EXPECT_TRUE(eventually([&] { return h.finished(); }));
    EXPECT_EQ(worker_threads(), 2u);
}

// A default-constructed handle refers to no task. It reports finished, so code that polls for the
// end does not wait forever, and abort() on it does nothing.
TEST(TaskHandle, EmptyHandleIsInert) {
    TaskHandle h;
    EXPECT_FALSE(h.valid());
    EXPECT_TRUE(h.finished());
    h.abort();
}

// ---------------------------------------------------------------- abort

TEST(Scheduler, AbortEndsAWaitInProgress) {
    Scheduler s(1);
    std::promise<void> waiting;
    // The wait's bool is stored as an int so that three outcomes stay apart: -1 for a wait that
    // never returned, 0 for aborted and 1 for due.
    std::atomic<int> result{-1};
    TaskHandle h = s.spawn([&](TaskContext &ctx) {
        waiting.set_value();
        result = ctx.wait_for(kLongWait);
    });
    ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // let the task block in its wait
    EXPECT_FALSE(h.finished());
    const auto t0 = Clock::now();
    h.abort();
    ASSERT_TRUE(eventually([&] { return h.finished(); }, kPrompt));
    EXPECT_LT(Clock::now() - t0, kPrompt);
    EXPECT_EQ(result.load(), 0);
    h.abort();  // aborting a finished task is harmless
}

// The order is fixed by the two promises: the task is inside its pass, then abort() is called,
// then the pass is released. The abort must not cut the pass short, yet each wait after it has to
// return false.
TEST(Scheduler, AbortLetsTheRunningPassFinish) {
    Scheduler s(1);
    std::promise<void> in_pass, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> pass_done{false}, saw_abort{false};
    std::atomic<int> long_wait{-1}, past_deadline{-1};
    TaskHandle h = s.spawn([&, released](TaskContext &ctx) {
        in_pass.set_value();
        released.wait();  // user code between waits: not interruptible
        // Necessarily read after the abort, because release is set only once abort() has returned.
        // A body can therefore notice an abort between waits.
        saw_abort = ctx.aborted();
        pass_done = true;
        long_wait = ctx.wait_for(kLongWait);
        // A deadline already past would return true at once on a live task.
        past_deadline = ctx.wait_until(Clock::now() - 1s);
    });
    ASSERT_EQ(in_pass.get_future().wait_for(5s), std::future_status::ready);
    h.abort();  // must not block on the task
    // Gives an abort that wrongly ended the pass time to show before the two checks below.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pass_done.load());
    EXPECT_FALSE(h.finished());
    release.set_value();
    ASSERT_TRUE(eventually([&] { return h.finished(); }, kPrompt));
    EXPECT_TRUE(pass_done.load());
    EXPECT_TRUE(saw_abort.load());
    EXPECT_EQ(long_wait.load(), 0);
    EXPECT_EQ(past_deadline.load(), 0);
}

// The counterpart of the abort tests: on a live task a deadline one second in the past returns
// true at once, and a short wait returns true no earlier than its full length.
TEST(Scheduler, WaitsOnALiveTaskReturnTrueWhenDue) {
    std::atomic<int> past{-1}, short_wait{-1};
    Clock::duration waited{};
    run_in_task([&](TaskContext &ctx) {
        past = ctx.wait_until(Clock::now() - 1s);
        const auto t0 = Clock::now();
        short_wait = ctx.wait_for(50ms);
        waited = Clock::now() - t0;
    });
    EXPECT_EQ(past.load(), 1);
    EXPECT_EQ(short_wait.load(), 1);
    EXPECT_GE(waited, 50ms);
}

// The single worker is held by a blocker, so the two tasks spawned next stay queued and the abort
// is certain to reach the first of them before it starts.
TEST(Scheduler, TaskAbortedBeforeItStartsNeverRuns) {
    Scheduler s(1);
    std::promise<void> blocking, release;
    std::shared_future<void> released = release.get_future().share();
    // The returned handle is dropped right away, and the task must still run: a handle is not what
    // keeps its task alive.
    s.spawn([&blocking, released](TaskContext &) {
        blocking.set_value();
        released.wait();
    });
    ASSERT_EQ(blocking.get_future().wait_for(5s), std::future_status::ready);

    std::atomic<bool> aborted_ran{false}, next_ran{false};
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    TaskHandle aborted = s.spawn([&, sentinel = std::move(sentinel)](TaskContext &) { aborted_ran = true; });
    TaskHandle next = s.spawn([&](TaskContext &) { next_ran = true; });
    aborted.abort();
    // Aborting a queued task only marks it. It becomes finished once the worker gets to it and
    // discards it.
    EXPECT_FALSE(aborted.finished());  // still queued behind the blocker
    release.set_value();

    ASSERT_TRUE(eventually([&] { return next.finished(); }));
    EXPECT_TRUE(next_ran.load());
    // No polling is needed: this task was queued ahead of next on the same worker, so it has been
    // dealt with by the time next has finished.
    EXPECT_TRUE(aborted.finished());
    EXPECT_FALSE(aborted_ran.load());
    // The captures are released even though the body never ran.
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- shutdown

TEST(Scheduler, ShutdownJoinsEveryWorkerAndIsIdempotent) {
    ASSERT_TRUE(eventually([] { return worker_threads() == 0; }));
    // Taken only after the workers of earlier tests are gone, or the final comparison could never
    // match.
    const std::size_t baseline = baseline_thread_count();
    Scheduler s(3);
    // Exactly one thread per worker: the scheduler may not start a helper thread of its own.
    EXPECT_EQ(thread_count(), baseline + 3);
    s.shutdown();
    // A joined thread can linger in /proc for a moment after join returns.
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline; }));
    EXPECT_EQ(worker_threads(), 0u);
    s.shutdown();

    std::atomic<bool> ran{false};
    // After shutdown spawn() does not throw. It returns a handle that is already finished and
    // drops the body, so a caller polling the handle does not hang.
    TaskHandle late = s.spawn([&](TaskContext &) { ran = true; });
    EXPECT_TRUE(late.finished());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran.load());
}

// Puts one task in each state that shutdown() can meet: a is blocked in a wait, b is in the middle
// of a pass, and c is queued with no free worker. They must be woken, allowed to finish and
// dropped, in that order.
TEST(Scheduler, ShutdownAbortsWaitsFinishesPassesAndDropsQueuedTasks) {
    Scheduler s(2);
    std::promise<void> a_started, b_started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> a_result{-1}, b_result{-1};
    std::atomic<bool> b_pass_done{false}, c_ran{false};

    TaskHandle a = s.spawn([&](TaskContext &ctx) {
        a_started.set_value();
        a_result = ctx.wait_for(kLongWait);
    });
    TaskHandle b = s.spawn([&, released](TaskContext &ctx) {
        b_started.set_value();
        released.wait();
        b_pass_done = true;
        b_result = ctx.wait_for(kLongWait);
    });
    ASSERT_EQ(a_started.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b_started.get_future().wait_for(5s), std::future_status::ready);
    TaskHandle c = s.spawn([&](TaskContext &) { c_ran = true; });  // both workers are busy

    // Releases b from another thread because the main thread is by then inside shutdown(), which
    // has to block until b's pass is over.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        release.set_value();
    });
    const auto t0 = Clock::now();
    s.shutdown();
    const auto took = Clock::now() - t0;
    releaser.join();

    EXPECT_TRUE(b_pass_done.load()) << "shutdown returned before the running pass finished";
    // The releaser's 300 ms sleep can begin slightly before t0 is taken, so the lower bound leaves
    // 50 ms of margin.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 300ms + kPrompt);
    EXPECT_EQ(a_result.load(), 0);
    // This wait started after the shutdown had begun, and it must still return false at once
    // instead of sleeping for an hour.
    EXPECT_EQ(b_result.load(), 0);
    EXPECT_FALSE(c_ran.load());
    EXPECT_TRUE(a.finished());
    EXPECT_TRUE(b.finished());
    EXPECT_TRUE(c.finished());
}

TEST(Scheduler, DestructorWithATaskMidWaitReturnsPromptly) {
    // Declared outside the inner block so that they outlive the scheduler, whose task writes to
    // them while it is being destroyed.
    std::promise<void> waiting;
    std::atomic<int> result{-1};
    Clock::time_point t0;
    {
        Scheduler s(2);
        s.spawn([&](TaskContext &ctx) {
            waiting.set_value();
            result = ctx.wait_for(kLongWait);
        });
        ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
        std::this_thread::sleep_for(50ms);
        // Read last in the block, so the time measured below is that of the destructor.
        t0 = Clock::now();
    }
    EXPECT_LT(Clock::now() - t0, kPrompt);
    EXPECT_EQ(result.load(), 0);
}

// ---------------------------------------------------------------- start failure

struct StartFailureCase {
    std::size_t workers;
    std::size_t fail_at;
};

// GoogleTest prints the parameter through this operator when a case fails.
std::ostream &operator<<(std::ostream &os, const StartFailureCase &c) {
    return os << c.workers << " workers, failing at " << c.fail_at;
}

class SchedulerStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(SchedulerStartFailure, ThrowsAndLeavesNoThreads) {
    const auto [workers, fail_at] = GetParam();
    ASSERT_TRUE(eventually([] { return worker_threads() == 0; }));
    const std::size_t baseline = baseline_thread_count();
    std::vector<std::size_t> attempted;
    std::size_t running_at_failure = 0;
    // The constructor calls the hook with each worker's index before it starts that worker, so
    // throwing here stands in for a failed thread start. With 4 workers and fail_at 2, the hook
    // sees 0, 1 and 2 while two workers are running.
    auto hook = [&](std::size_t index) {
        attempted.push_back(index);
        if (index == fail_at) {
            running_at_failure = worker_threads();
            throw std::system_error(EAGAIN, std::generic_category(), "thread start");
        }
    };
    try {
        Scheduler s(workers, hook);
        ADD_FAILURE() << "constructor did not throw";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
    }
    EXPECT_EQ(running_at_failure, fail_at);
    // Nothing is attempted after the failure, and indexes are tried in order from 0.
    ASSERT_EQ(attempted.size(), fail_at + 1);
    for (std::size_t i = 0; i < attempted.size(); ++i)
        EXPECT_EQ(attempted[i], i);
    // The workers started before the failure must be joined by the constructor itself, since no
    // destructor runs for an object whose constructor threw.
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline; }));
    EXPECT_EQ(worker_threads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scheduler, SchedulerStartFailure,
                         ::testing::Values(StartFailureCase{4, 0}, StartFailureCase{4, 2}, StartFailureCase{4, 3}));

// ---------------------------------------------------------------- fork

TEST(Scheduler, ForkedChildCanDestroyItsCopyWhileParentKeepsWorking) {
    // Held by pointer so that the child can destroy its copy with reset(); _exit() runs no
    // destructors.
    auto s = std::make_unique<Scheduler>(2);
    std::promise<void> waiting;
    std::atomic<int> result{-1};
    // One worker blocks in a task's wait, the other idles waiting for work: the
    // child inherits both condition variables with waiters that do not exist there.
    TaskHandle h = s->spawn([&](TaskContext &ctx) {
        waiting.set_value();
        result = ctx.wait_for(kLongWait);
    });
    ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);

    // Only the calling thread exists in the child. The scheduler's memory is copied, but its
    // workers are not, so joining them or waiting for them there would never end.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1) << std::strerror(errno);
    if (pid == 0) {
        h.abort();  // the task is not in this process: nothing to do
        // In the child spawn() acts as it does after shutdown: the handle comes back finished and
        // the body is dropped. Exit status 3 would mean the body ran, 2 that the handle was left
        // pending.
        TaskHandle late = s->spawn([](TaskContext &) { _exit(3); });
        if (!late.finished())
            _exit(2);
        s->shutdown();
        s.reset();
        // _exit() skips the exit handlers and buffered output inherited from the parent, which
        // would otherwise run a second time here.
        _exit(0);
    }

    int status = 0;
    pid_t done = 0;
    const auto deadline = Clock::now() + 10s;
    // Polls with WNOHANG, because a blocking waitpid would hang the test along with a stuck child.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Zero means the child is still running at the deadline. It is killed and then reaped, so no
    // process is left behind.
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "child hung destroying the inherited scheduler";
    }
    ASSERT_EQ(done, pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The parent's scheduler is untouched by the child.
    EXPECT_FALSE(h.finished());
    std::atomic<bool> ran{false};
    // One worker is still blocked in h, so this runs on the idle one and shows that it still wakes
    // for new work.
    TaskHandle after = s->spawn([&](TaskContext &) { ran = true; });
    EXPECT_TRUE(eventually([&] { return after.finished(); }));
    EXPECT_TRUE(ran.load());
    h.abort();
    EXPECT_TRUE(eventually([&] { return h.finished(); }, kPrompt));
    EXPECT_EQ(result.load(), 0);
    s.reset();
}

// ---------------------------------------------------------------- periodic timer

TEST(PeriodicTimer, IntervalCountConvertsToMilliseconds) {
    struct Case {
        std::uint32_t interval;
        std::chrono::milliseconds period;
    };
    // The last case is the largest 32-bit count, which has to survive the conversion without
    // wrapping or turning negative.
    for (const Case &c : {Case{0, 0ms}, Case{1, 1ms}, Case{999, 999ms}, Case{1000, 1000ms}, Case{1500, 1500ms},
                          Case{4294967295u, std::chrono::milliseconds(4294967295LL)}}) {
        EXPECT_EQ(PeriodicTimer(c.interval).period(), c.period) << c.interval;
    }
}

TEST(PeriodicTimer, FirstTickIsImmediateAndAbortEndsTheNextWait) {
    Scheduler s(1);
    std::promise<void> first_done;
    std::atomic<int> first{-1}, second{-1};
    std::atomic<bool> due_unchanged{false};
    Clock::duration first_took{};
    TaskHandle h = s.spawn([&](TaskContext &ctx) {
        PeriodicTimer timer(10000u);  // 10 s: only tick 0 is due during this test
        const auto t0 = Clock::now();
        first = timer.tick(ctx);
        first_took = Clock::now() - t0;
        first_done.set_value();
        // Read between the two ticks, so it is the due time of tick 1, the one that the abort
        // interrupts.
        const auto due = timer.next_due();
        second = timer.tick(ctx);
        due_unchanged = timer.next_due() == due;  // an aborted tick is not consumed
    });
    ASSERT_EQ(first_done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    h.abort();
    ASSERT_TRUE(eventually([&] { return h.finished(); }, kPrompt));
    EXPECT_EQ(first.load(), 1);
    EXPECT_LT(first_took, 500ms);
    EXPECT_EQ(second.load(), 0);
    EXPECT_TRUE(due_unchanged.load());
}

// With a 150 ms period, a timer that waited a full period after the work would tick every 200 ms.
// Tick 3 would then come at 600 ms instead of 450, which is 150 ms late and beyond the 120 ms
// slack.
TEST(PeriodicTimer, TicksFollowTheGridDespiteWorkBetweenTicks) {
    // 50 ms of work after every tick: a timer that waits a full period after
    // each call, or re-bases on the return time, drifts off start + k * period.
    constexpr auto kPeriod = 150ms;
    constexpr auto kSlack = 120ms;
    constexpr int kTicks = 6;
    std::vector<Clock::time_point> ticks;
    Clock::time_point start;
    run_in_task([&](TaskContext &ctx) {
        // The same instant goes to the timer and into the expected times, so both grids share one
        // origin.
        start = Clock::now();
        PeriodicTimer timer(kPeriod, start);
        for (int k = 0; k < kTicks; ++k) {
            if (!timer.tick(ctx))
                return;
            ticks.push_back(Clock::now());
            std::this_thread::sleep_for(50ms);
        }
    });
    // Must be an ASSERT: the loop below indexes ticks up to kTicks - 1.
    ASSERT_EQ(ticks.size(), static_cast<std::size_t>(kTicks));
    for (int k = 0; k < kTicks; ++k) {
        const auto due = start + k * kPeriod;
        EXPECT_GE(ticks[k], due) << "tick " << k << " early: " << ms_since(start, ticks[k]) << " ms";
        EXPECT_LT(ticks[k], due + kSlack) << "tick " << k << " late: " << ms_since(start, ticks[k]) << " ms";
    }
}

// In numbers: tick 1 comes at 300 ms and the long pass ends near 1350. Ticks 2, 3 and 4 were due
// at 600, 900 and 1200, so they return at once, and tick 5 waits for its own time at 1500.
TEST(PeriodicTimer, MissedTicksReturnBackToBackThenTheGridResumes) {
    constexpr auto kPeriod = 300ms;
    constexpr auto kSlack = kPeriod / 2;
    std::vector<Clock::time_point> ticks;
    Clock::time_point start, pass_end;
    run_in_task([&](TaskContext &ctx) {
        start = Clock::now();
        PeriodicTimer timer(kPeriod, start);
        for (int k = 0; k < 2; ++k) {
            if (!timer.tick(ctx))
                return;
            ticks.push_back(Clock::now());
        }
        // The pass after tick 1 lasts 3.5 periods: ticks 2, 3 and 4 fall due
        // meanwhile, tick 5 half a period after it ends.
        if (!ctx.wait_until(ticks[1] + 3 * kPeriod + kPeriod / 2))
            return;
        pass_end = Clock::now();
        for (int k = 2; k < 7; ++k) {
            if (!timer.tick(ctx))
                return;
            ticks.push_back(Clock::now());
        }
    });
    ASSERT_EQ(ticks.size(), 7u);
    for (int k : {0, 1, 5, 6}) {
        const auto due = start + k * kPeriod;
        EXPECT_GE(ticks[k], due) << "tick " << k << " at " << ms_since(start, ticks[k]) << " ms";
        EXPECT_LT(ticks[k], due + kSlack) << "tick " << k << " at " << ms_since(start, ticks[k]) << " ms";
    }
    // The three missed ticks come at once, before the next grid point.
    for (int k : {2, 3, 4}) {
        EXPECT_GE(ticks[k], pass_end);
        // The fifth grid point is at 1500 ms, so all three late ticks have to fit into the 150 ms
        // or so left after the pass.
        EXPECT_LT(ticks[k], start + 5 * kPeriod) << "tick " << k << " at " << ms_since(start, ticks[k]) << " ms";
    }
}

// A period of zero or less means disabled: tick() returns false at once on a live task, without
// the immediate first tick. Callers that loop while tick() is true therefore stop instead of
// spinning.
TEST(PeriodicTimer, ZeroPeriodNeverTicks) {
    std::vector<int> results;
    Clock::duration took{};
    run_in_task([&](TaskContext &ctx) {
        const auto t0 = Clock::now();
        // The unsigned argument is an interval count, while the next two timers are given
        // durations; both ways of building a timer must treat zero as disabled.
        PeriodicTimer zero_count(0u);
        PeriodicTimer zero(0ms);
        PeriodicTimer negative(-5ms);
        for (int i = 0; i < 3; ++i) {
            results.push_back(zero_count.tick(ctx));
            results.push_back(zero.tick(ctx));
            results.push_back(negative.tick(ctx));
        }
        took = Clock::now() - t0;
    });
    EXPECT_EQ(results, std::vector<int>(9, 0));
    EXPECT_LT(took, 500ms);
}

// The loop the engine builds on the timer: a pass per tick after the first.
struct LoopCase {
    std::uint32_t interval_ms;
    int stop_after_passes;  // pass() returns false on this pass
    bool abort_from_outside;
    int expected_passes;
    // A lower bound only, so a slow machine cannot fail it; 0 ms sets no bound.
    Clock::duration min_duration;
};

std::ostream &operator<<(std::ostream &os, const LoopCase &c) {
    return os << "interval " << c.interval_ms << " ms, stop after " << c.stop_after_passes
              << (c.abort_from_outside ? ", aborted" : "");
}

class PeriodicLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(PeriodicLoop, EndsAsExpected) {
    const LoopCase c = GetParam();
    Scheduler s(1);
    std::atomic<int> passes{0};
    std::promise<void> looping;
    // Taken before the spawn, so it is no later than the timer's own start and the minimum
    // duration holds.
    const auto t0 = Clock::now();
    TaskHandle h = s.spawn([&](TaskContext &ctx) {
        PeriodicTimer t(c.interval_ms);
        const bool first = t.tick(ctx);
        // Set before first is tested, so that a disabled timer, whose first tick is false, also
        // releases the main thread from its wait.
        looping.set_value();
        if (!first)
            return;
        // Tick 0 only starts the loop and is not counted. With a 50 ms interval, passes 1, 2 and 3
        // come at 50, 100 and 150 ms, and the third one returns.
        while (t.tick(ctx)) {
            if (++passes == c.stop_after_passes)
                return;
        }
    });
    ASSERT_EQ(looping.get_future().wait_for(5s), std::future_status::ready);
    // Tick 1 of this case is an hour away, so the abort is sure to arrive before any pass has run.
    if (c.abort_from_outside)
        h.abort();
    ASSERT_TRUE(eventually([&] { return h.finished(); }, 10s));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(passes.load(), c.expected_passes);
    EXPECT_GE(took, c.min_duration);
}

INSTANTIATE_TEST_SUITE_P(PeriodicTimer, PeriodicLoop,
                         ::testing::Values(
                             // three passes at ticks 1..3: at least three periods
                             LoopCase{50, 3, false, 3, 150ms},
                             // aborted while waiting for tick 1 of a one-hour timer
                             LoopCase{3600000, 1, true, 0, 0ms},
                             // disabled timer: the loop ends at once, without spinning
                             LoopCase{0, 1, false, 0, 0ms}));

}  // namespace
