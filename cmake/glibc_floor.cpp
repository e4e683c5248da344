// Linked into each shared object of a build for an older C library
// (VELMORA_SMI_GLIBC_FLOOR): private definitions of the things that libstdc++,
// in its static archive as much as in its headers, takes from newer glibc.
#include "cmake/glibc_floor.hpp"

#include <dlfcn.h>

extern "C" {

// glibc 2.32 and later set this while the process has a single thread, and
// libstdc++ then skips atomic operations. This copy answers "maybe several
// threads" for good: the atomic operations always run.
[[gnu::visibility("hidden")]] char __libc_single_threaded = 0;

// libstdc++ times its waits on the steady clock with this function of glibc
// 2.30 and later. Where the C library has it, it does the wait; elsewhere the
// wait is timed on the realtime clock (libstdc++ checks the steady clock on
// waking and waits again if woken early).
[[gnu::visibility("hidden")]] int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                                         clockid_t clock, const timespec *deadline) {
    using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *);
    static const Wait own = reinterpret_cast<Wait>(dlsym(RTLD_DEFAULT, "pthread_cond_clockwait"));
    return own != nullptr ? own(cond, mutex, clock, deadline)
                          : glibc_floor::clockwait_on_realtime(cond, mutex, clock, deadline);
}

// The C library's strtoul of every version, bound below at the floor's.
unsigned long floor_strtoul(const char *text, char **end, int base) __asm__("strtoul");

// glibc 2.38 and later give C++ code this C23 form of strtoul (it also reads a
// "0b" prefix in base 0 and 2), and a libstdc++ built there calls it (its
// emergency exception pool reads GLIBCXX_TUNABLES with it). Where the C library
// has it, it serves; elsewhere the older strtoul does, without the "0b" prefix.
[[gnu::visibility("hidden")]] unsigned long __isoc23_strtoul(const char *text, char **end, int base) {
    using Strtoul = unsigned long (*)(const char *, char **, int);
    static const Strtoul own = reinterpret_cast<Strtoul>(dlsym(RTLD_DEFAULT, "__isoc23_strtoul"));
    return own != nullptr ? own(text, end, base) : floor_strtoul(text, end, base);
}

}  // extern "C"
