// The Python class DeviceFile.
#include "py/binding/object.hpp"
#include "py/classes.hpp"
#include "smi/device_file.hpp"

namespace py {

namespace {
using smi::DeviceFile;

Ref cores(PyObject *self) {
    return list_of(unbox<DeviceFile>(self).cores(), [](std::uint32_t core) { return to_py(core); });
}

PyMethodDef methods[] = {
    noargs<cores>("cores", "cores($self)\n--\n\n:return: Return a list of core for device file\n:rtype: List[int]"),
    noargs<getter<DeviceFile, [](const DeviceFile &f) { return f.path(); }>>(
        "path", "path($self)\n--\n\n:return: Return a device file path\n:rtype: str"),
    kMethodsEnd,
};
ValueClass<DeviceFile> device_file("builtins.DeviceFile", "A struct for device file", methods);
}  // namespace

PyTypeObject *device_file_type() noexcept { return device_file.type(); }

Ref make_device_file(const DeviceFile &value) { return device_file.make(value); }

}  // namespace py
