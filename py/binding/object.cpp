// Class creation and the refused constructor.
#include "py/binding/object.hpp"

namespace py {

PyObject *no_constructor(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name)
        return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
}

void LazyType::create() noexcept {
    Ref type = Ref::steal(PyType_FromSpec(spec_));
    if (!type)
        return;
    if (init_ != nullptr && !init_(reinterpret_cast<PyTypeObject *>(type.get())))
        return;
    type_ = reinterpret_cast<PyTypeObject *>(type.release());
}

}  // namespace py
