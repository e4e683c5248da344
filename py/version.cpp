// The Python class VersionInfo.
#include "py/binding/object.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
using smi::VersionInfo;

// Reads the native value held inside the Python object and formats it for str().
Ref version_str(PyObject *self) { return to_py(unbox<VersionInfo>(self).to_string()); }

// Each accessor is generated from a member pointer, so Python calls v.major() rather than reading
// an attribute. CPython takes the part of each docstring before "--" as the signature, which must
// match the method's name. kMethodsEnd must stay last, because CPython reads the table until its
// end marker.
PyMethodDef methods[] = {
    noargs<field<&VersionInfo::major>>("major",
                                       "major($self)\n--\n\n:return: Return a major part of version\n:rtype: int"),
    noargs<field<&VersionInfo::minor>>("minor",
                                       "minor($self)\n--\n\n:return: Return a minor part of version\n:rtype: int"),
    noargs<field<&VersionInfo::patch>>("patch",
                                       "patch($self)\n--\n\n:return: Return a patch part of version\n:rtype: int"),
    noargs<field<&VersionInfo::metadata>>("metadata",
                                          "metadata($self)\n--\n\n:return: Return a metadata of version\n:rtype: str"),
    noargs<field<&VersionInfo::prerelease>>(
        "prerelease", "prerelease($self)\n--\n\n:return: Return a prerelease of version\n:rtype: str"),
    kMethodsEnd,
};

// Slots carry untyped pointers, hence the cast; unary_entry adapts version_str to the C signature
// that CPython calls.
ValueClass<VersionInfo> version_info("builtins.VersionInfo", "A struct for version information", methods,
                                     {{Py_tp_str, reinterpret_cast<void *>(unary_entry<version_str>)}});
}  // namespace

PythonClass &kVersionInfoClass = version_info;

Ref make_version_info(const VersionInfo &value) { return version_info.make(value); }

}  // namespace py
