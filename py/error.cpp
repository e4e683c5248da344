// Conversion of SmiError into RuntimeError.
#include "py/error.hpp"

namespace py {

Ref to_py_err(smi::SmiError error) noexcept {
    const std::string_view text = smi::message(error);
    Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (message)
        PyErr_SetObject(PyExc_RuntimeError, message.get());
    return Ref();
}

}  // namespace py
