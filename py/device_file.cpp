// The Python class DeviceFile.
#include "smi/device_file.hpp"
#include "py/binding/object.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
using smi::DeviceFile;

// Gives Python the device files of a card: make_device_files() boxes each smi::DeviceFile into a
// new list, and the methods read its cores and path.
PyMethodDef methods[] = {
    noargs<list_field<&DeviceFile::cores>>(
        "cores", "cores($self)\n--\n\n:return: Return a list of core for device file\n:rtype: List[int]"),
    noargs<field<&DeviceFile::path>>("path", "path($self)\n--\n\n:return: Return a device file path\n:rtype: str"),
    kMethodsEnd,
};
ValueClass<DeviceFile> device_file("builtins.DeviceFile", "A struct for device file", methods);
}  // namespace

PythonClass &kDeviceFileClass = device_file;

Ref make_device_files(const smi::DeviceFiles &value) {
    // No files give an empty list; one object that cannot be made turns the whole result null.
    return list_of(value.files(), [](const DeviceFile &file) { return device_file.make(file); });
}

}  // namespace py
