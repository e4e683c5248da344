// The condition-variable wait that builds for older C libraries use where
// glibc lacks pthread_cond_clockwait.
#include "cmake/glibc_floor.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <limits>
#include <thread>

namespace {

constexpr long kNanos = 1'000'000'000;

timespec now_on(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t;
}

timespec shifted(timespec t, long long nanos) {
    const long long total = t.tv_nsec + nanos;
    t.tv_sec += total / kNanos - (total % kNanos < 0 ? 1 : 0);
    t.tv_nsec = ((total % kNanos) + kNanos) % kNanos;
    return t;
}

bool reached(const timespec &now, const timespec &deadline) {
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

struct Waiter {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool signalled = false;

    // Waits until signalled or the deadline passes; the wait's last result.
    int wait(clockid_t clock, const timespec &deadline) {
        pthread_mutex_lock(&mutex);
        int result = 0;
        while (!signalled && result == 0)
            result = glibc_floor::clockwait_on_realtime(&cond, &mutex, clock, &deadline);
        pthread_mutex_unlock(&mutex);
        return result;
    }
    void signal() {
        pthread_mutex_lock(&mutex);
        signalled = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
    }
};

struct Deadline {
    clockid_t clock;
    long long from_now_ns;
};

class DeadlineTest : public testing::TestWithParam<Deadline> {};

// The wait times out, and not before the deadline on the caller's clock: the
// seconds and nanoseconds carry over correctly in both directions.
TEST_P(DeadlineTest, TimesOutNoEarlierThanTheDeadline) {
    const auto [clock, from_now] = GetParam();
    const timespec deadline = shifted(now_on(clock), from_now);
    Waiter waiter;
    EXPECT_EQ(waiter.wait(clock, deadline), ETIMEDOUT);
    EXPECT_TRUE(reached(now_on(clock), deadline));
}

INSTANTIATE_TEST_SUITE_P(Clocks, DeadlineTest,
                         testing::Values(Deadline{CLOCK_MONOTONIC, -2 * kNanos}, Deadline{CLOCK_MONOTONIC, -1},
                                         Deadline{CLOCK_MONOTONIC, 0}, Deadline{CLOCK_MONOTONIC, 1'000'000},
                                         Deadline{CLOCK_MONOTONIC, 30'000'000}, Deadline{CLOCK_MONOTONIC, kNanos - 1},
                                         Deadline{CLOCK_REALTIME, 20'000'000}, Deadline{CLOCK_REALTIME, -5'000'000}));

TEST(ClockwaitOnRealtime, WakesWhenSignalledBeforeTheDeadline) {
    Waiter waiter;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waiter.signal();
    });
    EXPECT_EQ(waiter.wait(CLOCK_MONOTONIC, shifted(now_on(CLOCK_MONOTONIC), 3600 * kNanos)), 0);
    signaller.join();
}

// A deadline as far away as time_t goes, as a wait without end asks for, is
// clamped rather than overflowing into the past or an invalid time.
TEST(ClockwaitOnRealtime, LatestDeadlineWaitsUntilSignalled) {
    Waiter waiter;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waiter.signal();
    });
    const timespec latest{std::numeric_limits<time_t>::max(), kNanos - 1};
    EXPECT_EQ(waiter.wait(CLOCK_MONOTONIC, latest), 0);
    signaller.join();
}

TEST(ClockwaitOnRealtime, RefusesWhatPthreadCondClockwaitRefuses) {
    Waiter waiter;
    const timespec soon = shifted(now_on(CLOCK_MONOTONIC), 1'000'000);
    EXPECT_EQ(waiter.wait(CLOCK_PROCESS_CPUTIME_ID, soon), EINVAL);
    EXPECT_EQ(waiter.wait(CLOCK_MONOTONIC, timespec{soon.tv_sec, kNanos}), EINVAL);
    EXPECT_EQ(waiter.wait(CLOCK_MONOTONIC, timespec{soon.tv_sec, -1}), EINVAL);
}

}  // namespace
