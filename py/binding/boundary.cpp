// The internal-failure exception and the translation of C++ exceptions.
#include "py/binding/boundary.hpp"

#include <cxxabi.h>

#include <string>

namespace py {

PyObject *internal_failure_type() noexcept {
    // Held for the life of the process; the interpreter serialises first use.
    static PyObject *type = nullptr;
    if (type == nullptr)
        type = PyErr_NewExceptionWithDoc(
            "velmora_smi_py.InternalFailure",
            "Raised when the native library breaks its contract or an object bound to one thread is used "
            "on another. Derived from BaseException, so `except Exception` does not catch it.",
            PyExc_BaseException, nullptr);
    return type;
}

void raise_internal_failure(const char *message) noexcept {
    PyObject *type = internal_failure_type();
    if (type != nullptr)
        PyErr_SetString(type, message);
}

// The forced unwind has no exception object; the handler that names it is
// kept out of the undefined-behaviour checks, which take its null for a fault.
[[gnu::no_sanitize("undefined")]] void raise_current_exception() {
    smi::failure_caught();
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const smi::InternalFailure &failure) {
        raise_internal_failure(failure.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        const std::string message = std::string("unexpected C++ exception: ") + e.what();
        smi::report_internal_failure(message);
        raise_internal_failure(message.c_str());
    } catch (...) {
        smi::report_internal_failure("unexpected C++ exception");
        raise_internal_failure("unexpected C++ exception");
    }
}

}  // namespace py
