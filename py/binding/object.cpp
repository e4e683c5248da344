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

bool set_class_attribute(PyTypeObject *type, const char *name, PyObject *value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // PyType_GetDict returns a new reference, while tp_dict is only borrowed from the type, hence
    // steal here and borrow below.
    Ref dict = Ref::steal(PyType_GetDict(type));
#else
    Ref dict = Ref::borrow(type->tp_dict);
#endif
    if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0)
        return false;
    // Writing to the dict goes around the type's own attribute setting, so the interpreter's
    // cached lookups for the type must be invalidated by hand.
    PyType_Modified(type);
    return true;
}

PythonClass::PythonClass(const char *name, const char *doc, PyMethodDef *methods,
                         std::initializer_list<PyType_Slot> extra, destructor release, int basic_size,
                         bool (*init)(PyTypeObject *))
    : init_(init) {
    if (doc != nullptr)
        slots_.push_back({Py_tp_doc, const_cast<char *>(doc)});
    if (methods != nullptr)
        slots_.push_back({Py_tp_methods, methods});
    slots_.insert(slots_.end(), extra.begin(), extra.end());
    slots_.push_back({Py_tp_dealloc, reinterpret_cast<void *>(release)});
    slots_.push_back({Py_tp_new, reinterpret_cast<void *>(no_constructor)});
    slots_.push_back({0, nullptr});
    // spec_ keeps a pointer into slots_, so nothing may be added to the vector after this.
    spec_ = {name, basic_size, 0, kClassFlags, slots_.data()};
}

void PythonClass::create() noexcept {
    Ref type = Ref::steal(PyType_FromSpec(&spec_));
    if (!type)
        return;
    // type_ is stored only once `init_` has succeeded. On failure the unfinished class is
    // released, the exception stays set, and the next type() call tries again.
    if (init_ != nullptr && !init_(reinterpret_cast<PyTypeObject *>(type.get())))
        return;
    type_ = reinterpret_cast<PyTypeObject *>(type.release());
}

}  // namespace py
