// Releasing references: abandoned on a thread being ended by the interpreter,
// deferred while a C++ exception propagates.
#include "py/binding/ref.hpp"

#include <exception>
#include <new>
#include <vector>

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

// References whose release waits for the propagating exception to be caught.
std::vector<PyObject *> &deferred() {
    thread_local std::vector<PyObject *> objects;
    return objects;
}
}  // namespace

void drop_reference(PyObject *object) {
    if (!holds_interpreter_lock()) [[unlikely]]
        return;  // abandoned: see the header
    if (std::uncaught_exceptions() > 0) [[unlikely]] {
        try {
            deferred().push_back(object);
        } catch (const std::bad_alloc &) {
            // Out of memory while unwinding: the reference is abandoned.
        }
        return;
    }
    Py_DECREF(object);
}

void release_deferred() {
    std::vector<PyObject *> &objects = deferred();
    while (!objects.empty()) {
        PyObject *object = objects.back();
        objects.pop_back();
        Py_DECREF(object);
    }
}

}  // namespace py
