// Conversion of SmiError into RuntimeError.
#include "py/error.hpp"

namespace py {

Ref to_py_err(smi::SmiError error) noexcept {
    Ref message = to_py(smi::message(error));
    if (message)
        PyErr_SetObject(PyExc_RuntimeError, message.get());
    return Ref();
}

}  // namespace py
