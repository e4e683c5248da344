// The Python class DeviceFile.
#include "py/binding/object.hpp"
#include "py/classes.hpp"
#include "smi/device_file.hpp"

namespace py {

namespace {
using smi::DeviceFile;

// first..last inclusive, built straight into the list; never wraps at 2^32 - 1.
Ref cores(PyObject *self) {
    const DeviceFile &file = unbox<DeviceFile>(self);
    const std::uint64_t first = file.first_core();
    const Py_ssize_t n = file.core_count();
    Ref list = Ref::steal(PyList_New(n));
    if (!list)
        return list;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *core = PyLong_FromUnsignedLongLong(first + static_cast<std::uint64_t>(i));
        if (core == nullptr)
            return Ref();
        PyList_SET_ITEM(list.get(), i, core);
    }
    return list;
}

PyMethodDef methods[] = {
    noargs<cores>("cores", "cores($self)\n--\n\n:return: Return a list of core for device file\n:rtype: List[int]"),
    noargs<getter<DeviceFile, [](const DeviceFile &f) { return Text{smi::raw_text(f.raw().path)}; }>>(
        "path", "path($self)\n--\n\n:return: Return a device file path\n:rtype: str"),
    kMethodsEnd,
};
ValueClass<DeviceFile> device_file("builtins.DeviceFile", "A struct for device file", methods);
}  // namespace

PyTypeObject *device_file_type() noexcept { return device_file.type(); }

Ref make_device_file(const DeviceFile &value) { return device_file.make(value); }

}  // namespace py
