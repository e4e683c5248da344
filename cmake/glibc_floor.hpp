// A condition-variable wait until a deadline of either clock, for C libraries
// older than glibc 2.30, which lack pthread_cond_clockwait.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <limits>

namespace glibc_floor {

// Waits on `cond` as pthread_cond_clockwait does, timed on the realtime clock
// (the one pthread_cond_timedwait uses) for the span left until `deadline`, as
// measured now on `clock`. A step of the wall clock during the wait moves its
// end by as much; callers that check their own clock on waking wait again when
// woken early.
inline int clockwait_on_realtime(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                 const timespec *deadline) {
    constexpr long kNanos = 1'000'000'000;
    if ((clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME) || deadline->tv_nsec < 0 ||
        deadline->tv_nsec >= kNanos)
        return EINVAL;
    timespec now{}, until{};
    if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &until) != 0)
        return EINVAL;
    time_t seconds = deadline->tv_sec - now.tv_sec;
    long nanos = deadline->tv_nsec - now.tv_nsec;
    if (nanos < 0) {
        nanos += kNanos;
        --seconds;
    }
    if (seconds < 0)
        seconds = nanos = 0;
    until.tv_nsec += nanos;
    if (until.tv_nsec >= kNanos) {
        until.tv_nsec -= kNanos;
        ++until.tv_sec;
    }
    constexpr time_t kLatest = std::numeric_limits<time_t>::max();
    until.tv_sec = seconds > kLatest - until.tv_sec ? kLatest : until.tv_sec + seconds;
    return pthread_cond_timedwait(cond, mutex, &until);
}

}  // namespace glibc_floor
