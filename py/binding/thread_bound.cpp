// Thread tokens, and the reports for objects used or released away from their
// creating thread.
#include "py/binding/thread_bound.hpp"

#include <atomic>

namespace py {

// Numbers threads from one process-wide counter, and deals with a ThreadBinding met on a thread
// other than its owner: use ends in an internal failure, release in a report.
std::uint64_t assign_thread_token() noexcept {
    // Starts at 1 because current_thread_token() takes 0 to mean that no token was assigned yet.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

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
