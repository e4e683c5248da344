// Releasing references: abandoned on a thread being ended by the interpreter,
// deferred while a C++ exception propagates.
#include "py/binding/ref.hpp"

#include <exception>
#include <new>

namespace py {

namespace {
// Whether the calling thread holds the interpreter lock.
bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    // PyGILState_Check answers yes to every thread once the interpreter has
    // dropped its per-thread states at the end of finalisation; the thread's
    // own state is gone then, which the first test sees.
    return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check();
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
    if (std::uncaught_exceptions() > 0) [[unlikely]] {
        // Out of memory while unwinding: the reference is abandoned.
        if (auto *entry = new (std::nothrow) Deferred{object, deferred})
            deferred = entry;
        return;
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
