// Module entry: the module functions, the constants, and the one place where
// the namespace is built, in its fixed order.
#include <atomic>
#include <cstdint>

#include "py/binding/args.hpp"
#include "py/binding/object.hpp"
#include "py/classes.hpp"
#include "py/error.hpp"
#include "smi/lib.hpp"

namespace py {

namespace {

Ref init(PyObject *) { return convert(smi::init()); }

Ref list_devices(PyObject *) {
    return convert(smi::list_devices(),
                   [](const std::vector<smi::Device> &devices) { return list_of(devices, make_device); });
}

Ref list_disabled_devices(PyObject *) {
    return convert(smi::list_disabled_devices(), [](const std::vector<std::string> &bdfs) {
        return list_of(bdfs, [](const std::string &bdf) { return to_py(bdf); });
    });
}

template <smi::Result<void> (*Operation)(const std::string &)>
Ref switch_device(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Arguments<1> bound;
    if (!bound.bind(function, {"bdf"}, args, nargs, kwnames))
        return Ref();
    const auto bdf = str_argument(bound[0], "bdf");
    if (!bdf)
        return Ref();
    return convert(Operation(*bdf));
}

Ref enable_device(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return switch_device<smi::enable_device>("enable_device", args, nargs, kwnames);
}

Ref disable_device(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return switch_device<smi::disable_device>("disable_device", args, nargs, kwnames);
}

Ref driver_info(PyObject *) { return convert(smi::driver_info(), make_version_info); }

// Definitions of the module functions, in namespace order.
PyMethodDef functions[] = {
    noargs<init>("init", "init()\n--\n\nInitialize Velmora SMI library."),
    noargs<list_devices>(
        "list_devices", "list_devices()\n--\n\n:return: Return a list of Velmora NPU devices in the system.\n:rtype: List[:class:`~velmora_smi_py.Device`]"),
    noargs<list_disabled_devices>(
        "list_disabled_devices", "list_disabled_devices()\n--\n\n:return: Return a list of disabled Velmora NPU devices in the system.\n:rtype: List[str]"),
    fastcall<enable_device>(
        "enable_device", "enable_device(bdf)\n--\n\n:param: BDF of the device to enable.\n:type bdf: str\n:return: None\n:rtype: None"),
    fastcall<disable_device>(
        "disable_device", "disable_device(bdf)\n--\n\n:param: BDF of the device to disable.\n:type bdf: str\n:return: None\n:rtype: None"),
    noargs<driver_info>(
        "driver_info", "driver_info()\n--\n\n:return: Return a driver information of the device.\n:rtype: :class:`~velmora_smi_py.VersionInfo`"),
    noargs<create_observer_option>(
        "create_observer_option", "create_observer_option()\n--\n\n:return: Return a default observer option.\n:rtype: :class:`~velmora_smi_py.ObserverOpt`"),
    noargs<create_default_observer>(
        "create_default_observer", "create_default_observer()\n--\n\n:return: Return a default observer.\n:rtype: :class:`~velmora_smi_py.Observer`"),
    fastcall<create_observer_with_opt>(
        "create_observer_with_opt", "create_observer_with_opt(opt)\n--\n\n:param opt: Observer options.\n:type opt: :class:`~velmora_smi_py.ObserverOpt`\n:return: Return an observer with the given options.\n:rtype: :class:`~velmora_smi_py.Observer`"),
};

enum class Kind { Function, Class, Builtin, Int, Str };

struct NameEntry {
    Kind kind;
    const char *name;                     // class, constant or builtin name
    PyMethodDef *function = nullptr;      // Kind::Function
    PyTypeObject *(*type)() = nullptr;    // Kind::Class
    std::uint32_t number = 0;             // Kind::Int
    const char *string = nullptr;         // Kind::Str
};

// The namespace, in registration order; __all__ follows it.
const NameEntry kNamespace[] = {
    {Kind::Function, nullptr, &functions[0]},
    {Kind::Function, nullptr, &functions[1]},
    {Kind::Function, nullptr, &functions[2]},
    {Kind::Function, nullptr, &functions[3]},
    {Kind::Function, nullptr, &functions[4]},
    {Kind::Function, nullptr, &functions[5]},
    {Kind::Function, nullptr, &functions[6]},
    {Kind::Function, nullptr, &functions[7]},
    {Kind::Function, nullptr, &functions[8]},
    {Kind::Class, "Device", nullptr, device_type},
    {Kind::Class, "CoreStatuses", nullptr, core_statuses_type},
    {Kind::Class, "CoreStatus", nullptr, core_status_type},
    {Kind::Class, "PeStatus", nullptr, pe_status_type},
    {Kind::Class, "DeviceFile", nullptr, device_file_type},
    {Kind::Class, "DeviceInfo", nullptr, device_info_type},
    {Kind::Class, "CoreUtilization", nullptr, core_utilization_type},
    {Kind::Class, "Arch", nullptr, arch_type},
    {Kind::Class, "LinkType", nullptr, link_type_type},
    {Kind::Class, "VersionInfo", nullptr, version_info_type},
    {Kind::Class, "DeviceTemperature", nullptr, device_temperature_type},
    {Kind::Class, "DevicePerformanceCounter", nullptr, device_performance_counter_type},
    {Kind::Class, "PePerformanceCounter", nullptr, pe_performance_counter_type},
    {Kind::Class, "CoreFrequency", nullptr, core_frequency_type},
    {Kind::Class, "PeFrequency", nullptr, pe_frequency_type},
    {Kind::Class, "MemoryFrequency", nullptr, memory_frequency_type},
    {Kind::Class, "GovernorProfile", nullptr, governor_profile_type},
    {Kind::Class, "PcieInfo", nullptr, pcie_info_type},
    {Kind::Class, "PcieDeviceInfo", nullptr, pcie_device_info_type},
    {Kind::Class, "PcieLinkInfo", nullptr, pcie_link_info_type},
    {Kind::Class, "SriovInfo", nullptr, sriov_info_type},
    {Kind::Class, "PcieRootComplexInfo", nullptr, pcie_root_complex_info_type},
    {Kind::Class, "PcieSwitchInfo", nullptr, pcie_switch_info_type},
    {Kind::Class, "ObserverOpt", nullptr, observer_opt_type},
    {Kind::Class, "Observer", nullptr, observer_type},
    {Kind::Builtin, "ThrottleReason"},
    {Kind::Int, "THROTTLE_REASON_NONE", nullptr, nullptr, 0},
    {Kind::Int, "THROTTLE_REASON_IDLE", nullptr, nullptr, 1},
    {Kind::Int, "THROTTLE_REASON_THERMAL_SLOWDOWN", nullptr, nullptr, 2},
    {Kind::Int, "THROTTLE_REASON_APP_POWER_CAP", nullptr, nullptr, 4},
    {Kind::Int, "THROTTLE_REASON_APP_CLOCK_CAP", nullptr, nullptr, 8},
    {Kind::Int, "THROTTLE_REASON_HW_CLOCK_CAP", nullptr, nullptr, 16},
    {Kind::Int, "THROTTLE_REASON_HW_BUS_LIMIT", nullptr, nullptr, 32},
    {Kind::Int, "THROTTLE_REASON_HW_POWER_CAP", nullptr, nullptr, 64},
    {Kind::Int, "THROTTLE_REASON_OTHER_REASON", nullptr, nullptr, 128},
    {Kind::Str, "__version__", nullptr, nullptr, 0, "2026.1.2"},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velmora_smi_py",
    "",       // the module's __doc__ is the empty string
    0,        // no per-module state; re-initialisation returns the cached module
    nullptr,  // every function is added one by one
    nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first initialised the module, -1 before that.
std::atomic<std::int64_t> owner_interpreter{-1};
// Created once, then held for the life of the process.
PyObject *cached_module = nullptr;

// Appends `name` to the module's __all__ (creating the list if absent), then
// sets the attribute.
bool add(PyObject *module, const char *name, PyObject *value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0)
            return false;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return false;
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(all.get(), key.get()) < 0)
        return false;
    return PyObject_SetAttr(module, key.get(), value) == 0;
}

// The value of one namespace entry and the name it goes under.
Ref entry_value(PyObject *module, const NameEntry &entry, Ref &name) {
    switch (entry.kind) {
    case Kind::Function: {
        // Functions report the public module name, also when the package imports
        // the extension under its qualified name.
        Ref module_name = Ref::steal(PyUnicode_FromString(module_def.m_name));
        if (!module_name)
            return Ref();
        Ref function = Ref::steal(PyCFunction_NewEx(entry.function, module, module_name.get()));
        if (function)
            name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
        return name ? function : Ref();
    }
    case Kind::Class:
        name = Ref::steal(PyUnicode_FromString(entry.name));
        return Ref::borrow(reinterpret_cast<PyObject *>(entry.type()));
    case Kind::Builtin: {
        name = Ref::steal(PyUnicode_FromString(entry.name));
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        return builtins ? Ref::steal(PyObject_GetAttrString(builtins.get(), "int")) : Ref();
    }
    case Kind::Int:
        name = Ref::steal(PyUnicode_FromString(entry.name));
        return to_py(entry.number);
    case Kind::Str:
        name = Ref::steal(PyUnicode_FromString(entry.name));
        return Ref::steal(PyUnicode_FromString(entry.string));
    }
    return Ref();
}

Ref build_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1)
        return Ref();
    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "velmora_smi_py does not support sub-interpreters: it is already initialised in "
                        "another interpreter of this process");
        return Ref();
    }
    if (cached_module != nullptr)
        return Ref::borrow(cached_module);
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module)
        return module;
    for (const NameEntry &entry : kNamespace) {
        Ref name;
        Ref value = entry_value(module.get(), entry, name);
        if (!value || !name)
            return Ref();
        const char *utf8 = PyUnicode_AsUTF8(name.get());
        if (utf8 == nullptr || !add(module.get(), utf8, value.get()))
            return Ref();
    }
    cached_module = Ref(module).release();
    return module;
}
}  // namespace

}  // namespace py

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_velmora_smi_py(void) {
    return py::guard(py::build_module);
}
