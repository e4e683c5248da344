// Heap types built from slot tables, and the Python objects that hold one
// immutable C++ value each.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "py/binding/boundary.hpp"
#include "py/binding/ref.hpp"

namespace py {

// A Python object holding one C++ value, constructed in place after
// allocation and destroyed in dealloc: every object of the module holds its
// value this way, and the object, reference-counted by the interpreter, is the
// value's one shared immutable cell. No GC support: it holds no Python
// references.
template <class T>
struct Boxed {
    PyObject_HEAD
    T value;
};

template <class T>
T &unbox(PyObject *self) noexcept {
    return reinterpret_cast<Boxed<T> *>(self)->value;
}

// The memory of released objects holding a T, kept for the next ones, as
// CPython keeps its floats and tuples: the calls that make objects on every
// call (a Device per card, a record per query) then skip the allocator. Used
// only with the interpreter lock held. Only small objects are kept (a Memory,
// 17.9 KiB, is not). Under AddressSanitizer it keeps nothing, so that the
// sanitizer sees every released object's memory freed.
template <std::size_t Capacity>
class FreeList {
public:
    // Memory for one object, or null when none is kept.
    void *take() noexcept { return count_ > 0 ? slots_[--count_] : nullptr; }
    // Keeps the memory of a released object; false when full.
    bool keep(void *memory) noexcept {
        if (count_ >= Capacity)  // always, when nothing is kept
            return false;
        slots_[count_++] = memory;
        return true;
    }

private:
    void *slots_[Capacity > 0 ? Capacity : 1] = {};
    std::size_t count_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kFreeListCapacity = 0;
#else
inline constexpr std::size_t kFreeListCapacity = 64;  // as many Devices as a fleet can have
#endif
// Objects up to pymalloc's largest block.
inline constexpr std::size_t kSmallObject = 512;

// One per held type: all its objects have the size of Boxed<T>.
template <class T>
constinit FreeList<sizeof(Boxed<T>) <= kSmallObject ? kFreeListCapacity : 0> free_list;

// Gives back the memory of an object holding a T: kept for the next one, or freed.
template <class T>
void release_memory(void *memory) noexcept {
    if (!free_list<T>.keep(memory))
        PyObject_Free(memory);
}

// A new object of `type` whose value `construct(T *where)` makes in place;
// null with MemoryError on failure. The value is made before the object is: a
// constructor that throws leaves only the memory to give back, and the
// exception goes on to the entry point's boundary.
template <class T, class Construct>
Ref new_object(PyTypeObject *type, Construct construct) {
    void *memory = free_list<T>.take();
    if (memory == nullptr) {
        memory = PyObject_Malloc(sizeof(Boxed<T>));
        if (memory == nullptr)
            return Ref::steal(PyErr_NoMemory());
    }
    auto *self = static_cast<Boxed<T> *>(memory);
    try {
        construct(&self->value);
    } catch (...) {
        release_memory<T>(memory);
        throw;
    }
    PyObject_Init(reinterpret_cast<PyObject *>(self), type);  // also takes a reference to the heap type
    return Ref::steal(reinterpret_cast<PyObject *>(self));
}

// A new object of `type` holding T(args...); null with MemoryError on failure.
template <class T, class... Args>
Ref box(PyTypeObject *type, Args &&...args) {
    return new_object<T>(type, [&](T *where) { new (where) T(std::forward<Args>(args)...); });
}

// Destroys the value, frees (or keeps) the object's memory, then drops its
// reference to the heap type.
template <class T>
void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    unbox<T>(self).~T();
    release_memory<T>(self);
    Py_DECREF(type);
}

// tp_new of every class: none can be constructed from Python.
PyObject *no_constructor(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept;

// Flags of every class: not subclassable, no __dict__, no weak references,
// and no attribute of the class can be set or deleted from Python.
inline constexpr unsigned int kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// Sets a class attribute of an immutable class while it is being built.
bool set_class_attribute(PyTypeObject *type, const char *name, PyObject *value) noexcept;

// A class of the module, made on first use from its slot table and kept for
// the life of the process: full type name `name` ("builtins.X"), class
// docstring `doc` (null for none), method table `methods` (null for none),
// any special-method slots in `extra`, the object release `release`, and
// `init`, which may finish the class (class attributes) and returns false with
// an exception set on failure. Every PythonClass lives in static storage.
class PythonClass {
public:
    PythonClass(const char *name, const char *doc, PyMethodDef *methods, std::initializer_list<PyType_Slot> extra,
                destructor release, int basic_size, bool (*init)(PyTypeObject *));
    PythonClass(const PythonClass &) = delete;
    PythonClass &operator=(const PythonClass &) = delete;

    // The class, or null with an exception set when it cannot be created.
    PyTypeObject *type() noexcept {
        if (type_ == nullptr) [[unlikely]]
            create();
        return type_;
    }

    bool is_instance(PyObject *object) noexcept {
        PyTypeObject *t = type();
        return t != nullptr && PyObject_TypeCheck(object, t);
    }

private:
    void create() noexcept;

    std::vector<PyType_Slot> slots_;
    PyType_Spec spec_;
    bool (*init_)(PyTypeObject *);
    PyTypeObject *type_ = nullptr;  // touched only with the interpreter lock held
};

// A class whose objects each hold one T (see PythonClass).
template <class T>
class ValueClass : public PythonClass {
public:
    ValueClass(const char *name, const char *doc, PyMethodDef *methods, std::initializer_list<PyType_Slot> extra = {},
               destructor release = dealloc<T>, bool (*init)(PyTypeObject *) = nullptr)
        : PythonClass(name, doc, methods, extra, release, static_cast<int>(sizeof(Boxed<T>)), init) {}

    // A new object holding T(args...).
    template <class... Args>
    Ref make(Args &&...args) {
        PyTypeObject *t = type();
        return t ? box<T>(t, std::forward<Args>(args)...) : Ref();
    }

    // A new object holding the T that `make()` returns, made in its place
    // rather than copied there.
    template <class Make>
    Ref make_from(Make make) {
        PyTypeObject *t = type();
        return t ? new_object<T>(t, [&](T *where) { new (where) T(make()); }) : Ref();
    }
};

// Trampolines that put an implementation behind the boundary. The
// implementation returns a Ref (null with an exception set on failure). Not
// noexcept: see guard().
template <auto Impl>
PyObject *noargs_entry(PyObject *self, PyObject *) {
    return guard([&] { return Impl(self); });
}

template <auto Impl>
PyObject *fastcall_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] { return Impl(self, args, nargs, kwnames); });
}

template <auto Impl>
PyObject *unary_entry(PyObject *self) {
    return guard([&] { return Impl(self); });
}

// The class C of a pointer to a member of C (data or function).
template <class MemberPointer>
struct MemberClass;
template <class C, class M>
struct MemberClass<M C::*> {
    using type = C;
};

// An accessor: the member `Member` (a data member, or a member function taking
// no argument) of the value that self holds as `Held`, as a new Python scalar
// or str.
template <auto Member, class Held = typename MemberClass<decltype(Member)>::type>
Ref field(PyObject *self) {
    return to_py(std::invoke(Member, unbox<Held>(self)));
}

// The elements of a list without a class of their own: Python scalars.
struct Scalars {
    template <class T>
    static Ref make(const T &value) {
        return to_py(value);
    }
};
inline constexpr Scalars kScalars{};

// An accessor: a new list of the sequence `Member` (a member function taking no
// argument) of the value that self holds as `Held`, each element a new object
// of `Class`.
template <auto Member, auto &Class = kScalars, class Held = typename MemberClass<decltype(Member)>::type>
Ref list_field(PyObject *self) {
    return list_of(std::invoke(Member, unbox<Held>(self)), [](const auto &item) { return Class.make(item); });
}

// An accessor: a new object of `Class` holding the member `Member` (a data
// member, or a member function taking no argument) of the value that self
// holds as `Held`.
template <auto Member, auto &Class, class Held = typename MemberClass<decltype(Member)>::type>
Ref object_field(PyObject *self) {
    return Class.make_from([self] { return std::invoke(Member, unbox<Held>(self)); });
}

// A method or function taking no argument besides self.
template <auto Impl>
inline PyMethodDef noargs(const char *name, const char *doc) {
    return {name, noargs_entry<Impl>, METH_NOARGS, doc};
}

// A method or function with positional-or-keyword arguments.
template <auto Impl>
inline PyMethodDef fastcall(const char *name, const char *doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<Impl>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

}  // namespace py
