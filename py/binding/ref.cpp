// Releasing references: abandoned on a thread being ended by the interpreter,
// deferred while an internal failure of the module propagates.
#include "py/binding/ref.hpp"

#include <exception>
#include <new>

#include "smi/error.hpp"

namespace py {

namespace {
// Whether the calling thread holds the interpreter lock: whether the thread
// state the interpreter runs is this thread's. PyGILState_Check cannot tell:
// on 3.11 and 3.12 it answers yes to every thread once any sub-interpreter has
// existed. Before 3.13 the unchecked read of the current state has only its
// older, underscored name.
bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // Per thread, and null while the thread waits for the lock.
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // One current state for the whole process: the lock holder's. This
    // thread's own is null once finalisation has dropped the per-thread states.
    PyThreadState *const current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// A reference whose release waits for the propagating exception to be caught.
// The list of them is a plain pointer per thread: a thread_local with a
// destructor would need __cxa_thread_atexit_impl, newer than the oldest C
// library the module supports.
struct Deferred {
    PyObject *object;
    Deferred *next;
};
thread_local Deferred *deferred = nullptr;
}  // namespace

void drop_reference(PyObject *object) {
    if (!holds_interpreter_lock()) [[unlikely]]
        return;  // abandoned: see the header
    if (const int in_flight = std::uncaught_exceptions(); in_flight > 0) [[unlikely]] {
        // Only the module's own failure waits: a host that calls into the
        // module while it unwinds gets its releases made as at any other time.
        if (in_flight == smi::failure_in_flight_count()) {
            // Out of memory while unwinding: the reference is abandoned.
            if (auto *entry = new (std::nothrow) Deferred{object, deferred})
                deferred = entry;
            return;
        }
    }
    Py_DECREF(object);
}

void release_deferred() {
    while (Deferred *entry = deferred) {
        deferred = entry->next;
        PyObject *object = entry->object;
        delete entry;
        Py_DECREF(object);
    }
}

}  // namespace py
