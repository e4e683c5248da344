// Binding of positional-or-keyword arguments of fast-call functions, and the
// conversions of argument values, with the interpreter's wording for errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "py/binding/ref.hpp"

namespace py {

// Binds the arguments of `function` (its display name; "Device.p2p_accessible"
// for a method, whose self then counts in the surplus message) to the required
// parameters `names`, all positional or keyword.
// False with TypeError set on a missing, surplus, unknown or duplicated argument.
bool bind_arguments(const char *function, std::span<const char *const> names, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, std::span<PyObject *> out) noexcept;

template <std::size_t N>
struct Arguments {
    std::array<PyObject *, N> values{};  // borrowed

    bool bind(const char *function, const std::array<const char *, N> &names, PyObject *const *args, Py_ssize_t nargs,
              PyObject *kwnames) noexcept {
        return bind_arguments(function, names, args, nargs, kwnames, values);
    }
    PyObject *operator[](std::size_t i) const noexcept { return values[i]; }
};

// The __qualname__ of the object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject *object);

// Sets TypeError "argument '{argument}': '{qualname}' object cannot be
// converted to '{target}'".
void raise_conversion_error(const char *argument, PyObject *object, const char *target);

// Puts "argument '{argument}': " in front of a pending TypeError's message.
void prefix_type_error(const char *argument);

// The UTF-8 bytes of a str argument; nullopt with an exception set otherwise.
std::optional<std::string> str_argument(PyObject *object, const char *argument);

// An int argument from 0 to 4294967295; nullopt with an exception set otherwise.
std::optional<std::uint32_t> u32_argument(PyObject *object, const char *argument);

}  // namespace py
