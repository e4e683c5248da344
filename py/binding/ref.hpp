// The one owning reference type for Python objects. Created only by explicit
// steal or borrow; a raw PyObject* anywhere else means a borrowed reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace py {

// Drops one reference to `object`, which may run any Python code (a __del__,
// a generator's finally). Two cases differ from Py_DECREF:
// - The calling thread does not hold the interpreter lock. That happens only
//   while the interpreter ends a daemon thread at exit with a forced unwind
//   through our frames; the reference is abandoned, since releasing it would
//   race the finalising main thread.
// - An internal failure of the module is propagating. Python code run here
//   could end the thread (the interpreter does that at exit) and a second
//   unwind out of a destructor during the first one terminates the process, so
//   the release waits until the boundary has caught the failure
//   (release_deferred). An exception of a host that called into the module
//   while it unwinds is not ours to wait for: nothing of ours would ever catch
//   it. Neither is one of the C++ library (out of memory), which is not told
//   apart from a host's.
// Not noexcept: the interpreter may end the thread inside the release, and that
// unwind must go on.
void drop_reference(PyObject *object);

// Releases what drop_reference() deferred on this thread; called after the failure
// was caught.
void release_deferred();

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    // Not noexcept: the old value is released (see drop_reference()).
    Ref &operator=(Ref other) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() noexcept(false) {
        if (ptr_ != nullptr)
            drop_reference(ptr_);
    }

    // Takes over a new reference (which may be null after a failed call).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return ptr_; }
    // Hands the reference to the caller.
    PyObject *release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject *p) noexcept : ptr_(p) {}
    PyObject *ptr_ = nullptr;
};

// Takes the pending exception (normalised) off the thread, or null if none.
inline Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

// Makes `exception` (from take_exception) pending again, releasing any other.
inline void restore_exception(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    if (!exception)
        return;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exception.get()));
    Py_INCREF(type);
    PyObject *traceback = PyException_GetTraceback(exception.get());
    PyErr_Restore(type, exception.release(), traceback);
#endif
}

// New Python values from C++ scalars; null with an exception set on failure.
inline Ref to_py(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_py(unsigned int v) noexcept { return Ref::steal(PyLong_FromUnsignedLong(v)); }
inline Ref to_py(unsigned short v) noexcept { return Ref::steal(PyLong_FromLong(v)); }
inline Ref to_py(unsigned char v) noexcept { return Ref::steal(PyLong_FromLong(v)); }
inline Ref to_py(int v) noexcept { return Ref::steal(PyLong_FromLong(v)); }
inline Ref to_py(unsigned long v) noexcept { return Ref::steal(PyLong_FromUnsignedLong(v)); }
inline Ref to_py(unsigned long long v) noexcept { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
inline Ref to_py(double v) noexcept { return Ref::steal(PyFloat_FromDouble(v)); }
// A str of UTF-8 text: texts of the access layer are decoded there, and valid.
inline Ref to_py(std::string_view text) noexcept {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
// Not a bool: a C string goes through std::string_view.
Ref to_py(const char *) = delete;
inline Ref to_py(Ref r) noexcept { return r; }
inline Ref none() noexcept { return Ref::borrow(Py_None); }

// A new list of `items.size()` elements made by `make(item)` (each returns a
// Ref, null on failure). On failure the partial list is dropped.
template <class Range, class Make>
Ref list_of(const Range &items, Make make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list)
        return list;
    Py_ssize_t i = 0;
    for (const auto &item : items) {
        Ref element = make(item);
        if (!element)
            return Ref();
        PyList_SET_ITEM(list.get(), i++, element.release());
    }
    return list;
}

}  // namespace py
