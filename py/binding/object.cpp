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
    Ref dict = Ref::steal(PyType_GetDict(type));
#else
    Ref dict = Ref::borrow(type->tp_dict);
#endif
    if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0)
        return false;
    PyType_Modified(type);
    return true;
}

namespace {
// Every LazyType, most recently made first. They are all static, made while
// the shared object is loaded, before any use.
LazyType *all_classes = nullptr;

constexpr std::string_view kModulePrefix = "builtins.";
}  // namespace

LazyType::LazyType(PyType_Spec *spec, bool (*init)(PyTypeObject *)) noexcept
    : spec_(spec), init_(init), next_(all_classes) {
    all_classes = this;
}

PyTypeObject *class_named(std::string_view name) noexcept {
    for (LazyType *c = all_classes; c != nullptr; c = c->next_) {
        const std::string_view full = c->spec_->name;
        if (full.size() == kModulePrefix.size() + name.size() && full.starts_with(kModulePrefix) &&
            full.ends_with(name))
            return c->get();
    }
    PyErr_Format(PyExc_SystemError, "velmora_smi_py has no class named %.*s", static_cast<int>(name.size()),
                 name.data());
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
