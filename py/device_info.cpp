// The Python class DeviceInfo.
#include "smi/device_info.hpp"
#include "py/binding/object.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
using smi::DeviceInfo;

// Presents an smi::DeviceInfo as a Python object whose methods read the boxed value when called.
// Most results go through field<>, while the architecture and the firmware version have Python
// classes of their own and are built by those classes' make functions. The value is boxed without
// a ThreadBinding, so unlike Device this code makes no thread check.
Ref arch(PyObject *self) { return make_arch(unbox<DeviceInfo>(self).arch()); }

// Makes a new VersionInfo object on each call; a null from a failed one is returned as it is, with
// its exception set.
Ref firmware_version(PyObject *self) { return make_version_info(unbox<DeviceInfo>(self).firmware_version()); }

PyMethodDef methods[] = {
    noargs<field<&DeviceInfo::index>>("index", "index($self)\n--\n\n:return: Return an index of device\n:rtype: int"),
    noargs<arch>("arch",
                 "arch($self)\n--\n\n:return: Return a architecture of device\n:rtype: :class:`~velmora_smi_py.Arch`"),
    noargs<field<&DeviceInfo::core_num>>("core_num",
                                         "core_num($self)\n--\n\n:return: Return a number of cores\n:rtype: int"),
    noargs<field<&DeviceInfo::numa_node>>(
        "numa_node", "numa_node($self)\n--\n\n:return: Return  a numa node of device\n:rtype: int"),
    noargs<field<&DeviceInfo::name>>("name", "name($self)\n--\n\n:return: Return a name of device\n:rtype: str"),
    noargs<field<&DeviceInfo::serial>>("serial",
                                       "serial($self)\n--\n\n:return: Return a serial of device\n:rtype: str"),
    noargs<field<&DeviceInfo::uuid>>("uuid", "uuid($self)\n--\n\n:return: Return a uuid of device\n:rtype: str"),
    noargs<field<&DeviceInfo::bdf>>("bdf", "bdf($self)\n--\n\n:return: Return a bdf of device\n:rtype: str"),
    noargs<field<&DeviceInfo::major>>("major",
                                      "major($self)\n--\n\nGet a major part of pci device\n:return:\n:rtype: int"),
    noargs<field<&DeviceInfo::minor>>("minor",
                                      "minor($self)\n--\n\n:return: Return a minor part of pci device\n:rtype: int"),
    noargs<firmware_version>(
        "firmware_version",
        "firmware_version($self)\n--\n\n:return: Return a firmware version of device\n:rtype: :class:`~velmora_smi_py.VersionInfo`"),
    kMethodsEnd,
};
ValueClass<DeviceInfo> device_info("builtins.DeviceInfo", "A struct for device information", methods);
}  // namespace

// Lets other files name the class object, which is itself local to this one.
PythonClass &kDeviceInfoClass = device_info;

// Serves as the Make of Device.device_info, so a null result reaches Python as the exception
// already set.
Ref make_device_info(const DeviceInfo &value) { return device_info.make(value); }

}  // namespace py
