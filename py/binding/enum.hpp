// Enumeration classes over a member table: one instance per member as a class
// attribute, fixed repr/str/int texts, equality within the class only, no
// ordering and no hash. Each is a ValueClass of the member's value.
#pragma once

#include <cstdint>
#include <string>

#include "py/binding/object.hpp"
#include "smi/types.hpp"

namespace py {

template <const auto &Members>
class EnumClass : public ValueClass<std::uint8_t> {
public:
    // `name` is the full type name ("builtins.Arch"), `doc` the class docstring.
    EnumClass(const char *name, const char *doc)
        : ValueClass<std::uint8_t>(name, doc, nullptr,
                                   {
                                       {Py_tp_repr, reinterpret_cast<void *>(unary_entry<repr_impl>)},
                                       {Py_tp_str, reinterpret_cast<void *>(unary_entry<str_impl>)},
                                       {Py_nb_int, reinterpret_cast<void *>(unary_entry<int_impl>)},
                                       {Py_tp_richcompare, reinterpret_cast<void *>(richcompare)},
                                   },
                                   dealloc<std::uint8_t>, add_members) {}

    // The member value of `object`, an instance of this class.
    static std::uint8_t value(PyObject *object) noexcept { return unbox<std::uint8_t>(object); }

private:
    static const smi::EnumMember &member(PyObject *self) { return smi::enum_member(Members, value(self)); }
    static Ref repr_impl(PyObject *self) { return to_py(member(self).repr); }
    static Ref str_impl(PyObject *self) { return to_py(member(self).str); }
    static Ref int_impl(PyObject *self) { return to_py(static_cast<unsigned int>(value(self))); }

    static PyObject *richcompare(PyObject *self, PyObject *other, int op) noexcept {
        if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self)))
            Py_RETURN_NOTIMPLEMENTED;
        const bool equal = value(self) == value(other);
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
};

}  // namespace py
