// Thread tokens, the count of ended threads, and the reports for objects used
// or released away from their creating thread.
#include "py/binding/thread_bound.hpp"

#include <pthread.h>

namespace py {

namespace {

// Counts the end of a thread that holds a token (the destructor of a thread
// key, run as the thread ends, before its control block can go to a new one).
void on_thread_end(void *) noexcept { thread_ends.fetch_add(1, std::memory_order_release); }

// In a forked child only the forking thread goes on: the others' control
// blocks go to the child's new threads.
void after_fork_in_child() noexcept { thread_ends.fetch_add(1, std::memory_order_release); }

pthread_key_t end_key() noexcept {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, on_thread_end);
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return made;
    }();
    return key;
}

}  // namespace

std::uint64_t assign_thread_token() noexcept {
    static std::atomic<std::uint64_t> next{1};
    // Any value but null makes the key's destructor run as this thread ends.
    static char marker;
    pthread_setspecific(end_key(), &marker);
    return next.fetch_add(1, std::memory_order_relaxed);
}

bool ThreadBinding::owner_by_token() const noexcept { return current_thread_token() == owner_; }

void ThreadBinding::sent_to_other_thread(const char *binding_type) {
    smi::internal_failure(std::string(binding_type) +
                          " is bound to the thread that created it, but was sent to another thread");
}

bool ThreadBinding::release_allowed(const char *binding_type, PyObject *type) const {
    if (on_owner_thread())
        return true;
    // Set aside first: PyErr_Format would replace a pending exception, and PyErr_WriteUnraisable
    // clears the one it reports.
    Ref pending = take_exception();
    PyErr_Format(PyExc_RuntimeError,
                 "%s is bound to the thread that created it, but is being released on another thread", binding_type);
    PyErr_WriteUnraisable(type);
    restore_exception(std::move(pending));
    return false;
}

}  // namespace py
