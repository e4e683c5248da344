// Enumeration classes over a member table: one instance per member as a class
// attribute, fixed repr/str/int texts, equality within the class only, no
// ordering and no hash.
#pragma once

#include <cstdint>

#include "py/binding/object.hpp"
#include "smi/types.hpp"

namespace py {

// Name is the full type name ("builtins.Arch"), Doc the class docstring.
template <const auto &Members, const char *Name, const char *Doc>
struct EnumClass {
    static const smi::EnumMember &member(PyObject *self) {
        return smi::enum_member(Members, unbox<std::uint8_t>(self));
    }
    static Ref repr_impl(PyObject *self) { return to_py(member(self).repr); }
    static Ref str_impl(PyObject *self) { return to_py(member(self).str); }
    static Ref int_impl(PyObject *self) { return to_py(static_cast<unsigned int>(unbox<std::uint8_t>(self))); }

    static PyObject *richcompare(PyObject *self, PyObject *other, int op) noexcept {
        if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self)))
            Py_RETURN_NOTIMPLEMENTED;
        const bool equal = unbox<std::uint8_t>(self) == unbox<std::uint8_t>(other);
        return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False).release();
    }

    // Adds one class attribute per member, in table order.
    static bool add_members(PyTypeObject *type) noexcept {
        for (const smi::EnumMember &m : Members) {
            Ref instance = box<std::uint8_t>(type, m.value);
            if (!instance)
                return false;
            const std::string name(m.name);
            if (!set_class_attribute(type, name.c_str(), instance.get()))
                return false;
        }
        return true;
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>(Doc)},
        {Py_tp_repr, reinterpret_cast<void *>(unary_entry<repr_impl>)},
        {Py_tp_str, reinterpret_cast<void *>(unary_entry<str_impl>)},
        {Py_nb_int, reinterpret_cast<void *>(unary_entry<int_impl>)},
        {Py_tp_richcompare, reinterpret_cast<void *>(richcompare)},
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<std::uint8_t>)},
        {Py_tp_new, reinterpret_cast<void *>(no_constructor)},
        {0, nullptr},
    };
    static inline PyType_Spec spec = {Name, sizeof(Boxed<std::uint8_t>), 0, kClassFlags, slots};
    static inline LazyType type{&spec, add_members};

    // A new instance holding `value`, a member value of the table.
    static Ref make(std::uint8_t value) {
        PyTypeObject *t = type.get();
        return t ? box<std::uint8_t>(t, value) : Ref();
    }

    // The member value of `object` when it is an instance of this class.
    static bool is_instance(PyObject *object) noexcept {
        PyTypeObject *t = type.get();
        return t != nullptr && PyObject_TypeCheck(object, t);
    }
};

}  // namespace py
