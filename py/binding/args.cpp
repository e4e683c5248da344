// Argument binding and conversion.
#include "py/binding/args.hpp"

#include <cstring>
#include <limits>

namespace py {

namespace {
bool same_name(PyObject *keyword, const char *name) { return PyUnicode_CompareWithASCIIString(keyword, name) == 0; }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as the interpreter lists names.
std::string quoted_list(std::span<const char *const> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes in front of every name but the first. Before the last name it is "
        // and " for two names and ", and " for three or more, so three names give 'a', 'b', and
        // 'c'.
        if (i > 0)
            out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}
}  // namespace

// Works in three steps: positional values fill the first slots, keywords are matched to slots by
// name, and slots still null are reported as missing. `out` needs at least names.size() entries
// and receives borrowed pointers; after a false return it may be partly filled.
bool bind_arguments(const char *function, std::span<const char *const> names, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, std::span<PyObject *> out) noexcept {
    const auto n = static_cast<Py_ssize_t>(names.size());
    if (nargs > n) {
        // Like the interpreter for a method defined in Python, count self too.
        const Py_ssize_t self = std::strchr(function, '.') != nullptr ? 1 : 0;
        // One name, a dotted function and two values give "takes 2 positional arguments but 3 were
        // given".
        const Py_ssize_t takes = n + self, given = nargs + self;
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function, takes,
                     takes == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (same_name(keyword, names[static_cast<std::size_t>(i)]))
                slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function, keyword);
            return false;
        }
        // A non-null slot was already filled, by a positional value or by an earlier keyword, so
        // this one is a duplicate.
        if (out[static_cast<std::size_t>(slot)] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[static_cast<std::size_t>(slot)]);
            return false;
        }
        // Fast calls put keyword values after the positional ones, in the order of kwnames: with
        // nargs 2, keyword 0 is args[2].
        out[static_cast<std::size_t>(slot)] = args[nargs + k];
    }
    const char *missing[8];
    std::size_t count = 0;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (out[i] == nullptr && count < std::size(missing))
            missing[count++] = names[i];
    if (count > 0) {
        const std::string list = quoted_list(std::span<const char *const>(missing, count));
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function, count,
                     count == 1 ? "" : "s", list.c_str());
        return false;
    }
    return true;
}

std::string type_qualname(PyObject *object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    const char *utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (utf8 == nullptr) {
        // The lookup's own error is dropped because the name only serves the message of another
        // error.
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    // The text belongs to `name`, so it is copied into the returned string before `name` is
    // released.
    return utf8;
}

void raise_conversion_error(const char *argument, PyObject *object, const char *target) {
    const std::string qualname = type_qualname(object);
    if (argument != nullptr)
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", argument,
                     qualname.c_str(), target);
    else
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", qualname.c_str(), target);
}

void prefix_type_error(const char *argument) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return;
    // The pending exception is taken out first, since PyObject_Str runs Python code and should not
    // start with an error set. A subclass of TypeError also gets here and is replaced by a plain
    // TypeError.
    Ref exception = take_exception();
    Ref message = Ref::steal(exception ? PyObject_Str(exception.get()) : nullptr);
    if (!message) {
        // Turning the exception into text can itself fail; that error gives way to a fixed text.
        // If even this text cannot be made, the error from making it stays pending.
        PyErr_Clear();
        message = Ref::steal(PyUnicode_FromString("invalid argument"));
        if (!message)
            return;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", argument, message.get());
}

std::optional<std::string> str_argument(PyObject *object, const char *argument) {
    if (!PyUnicode_Check(object)) {
        raise_conversion_error(argument, object, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr)
        return std::nullopt;  // the interpreter's UnicodeEncodeError for a lone surrogate
    // Built from the size, not up to the first zero byte, so a NUL inside the str is kept.
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::uint32_t> u32_argument(PyObject *object, const char *argument) {
    // Accepts an int or any object with __index__, so True gives 1, while a float is refused with
    // a TypeError that then gets the argument's name.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) {
        prefix_type_error(argument);
        return std::nullopt;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) {
        // Beyond 64 bits: the interpreter's own OverflowError.
        (void)PyLong_AsLongLong(index.get());
        return std::nullopt;
    }
    // -1 is both a valid result and the error mark, so only a pending exception tells them apart;
    // a real -1 goes on to the range check.
    if (value == -1 && PyErr_Occurred())
        return std::nullopt;
    // Compared in 64 bits, before narrowing: 4294967295 passes, and 4294967296 is refused instead
    // of wrapping to 0.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace py
