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

// Picks the Result<void> overload of convert: None on success, a null Ref with RuntimeError set on
// failure.
Ref init(PyObject *) { return convert(smi::init()); }

// On success convert moves the device list out of the result and into make_devices; on failure
// make_devices is not called.
Ref list_devices(PyObject *) { return convert(smi::list_devices(), make_devices); }

// Two conversions are nested here. The outer lambda runs on success only and receives the whole
// record; the inner one turns each BDF string into a Python str. With no disabled devices the
// result is an empty list, not None.
Ref list_disabled_devices(PyObject *) {
    return convert(smi::list_disabled_devices(), [](const smi::DisabledDevices &disabled) {
        return list_of(disabled.bdfs(), [](const std::string &bdf) { return to_py(bdf); });
    });
}

// Shared body of enable_device and disable_device. The native operation is a template argument, so
// the two differ in that function and in the name given to bind. Each early return hands back a
// null Ref, which CPython takes as "an exception is set", so a new check added here must set one
// before it returns.
template <smi::Result<void> (*Operation)(const std::string &)>
Ref switch_device(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // One slot for the single parameter; bound[0] may be read only after bind has succeeded.
    Arguments<1> bound;
    if (!bound.bind(function, {"bdf"}, args, nargs, kwnames))
        return Ref();
    // The argument is copied into C++ form before the operation runs, and *bdf is valid only past
    // the check below.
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

// Tells entry_value which field of a NameEntry holds the value. A new kind needs a case there too,
// or its entry ends in the null Ref after the switch and the import fails.
enum class Kind { Function, Class, IntType, Int, Str };

// One name of the namespace and what it is bound to.
struct NameEntry {
    // Only the field that belongs to this kind is read; the others keep their defaults.
    Kind kind;
    // The attribute name set on the module and the string put into __all__.
    const char *name;                     // also the function's name
    // Stored by value because the function object made from it keeps a pointer to this very
    // PyMethodDef. The entry must therefore stay at a fixed address for as long as the function
    // can be called, which the static kNamespace array provides.
    PyMethodDef function = {};            // Kind::Function
    std::uint32_t number = 0;             // Kind::Int
    const char *text = nullptr;           // Kind::Str
    // Points to a class object defined in another source file; its type is not asked for until the
    // module is built.
    PythonClass *python_class = nullptr;  // Kind::Class
};

// Takes the name from the definition itself, so the attribute name and the function's __name__
// cannot drift apart.
NameEntry function(PyMethodDef definition) { return {Kind::Function, definition.ml_name, definition}; }
// The values are positional and follow the field order of NameEntry, with fillers for function,
// number and text. Reordering the fields means changing these helpers and the braced entries of
// kNamespace.
NameEntry python_class(const char *name, PythonClass &c) { return {Kind::Class, name, {}, 0, nullptr, &c}; }
NameEntry constant(const char *name, std::uint32_t number) { return {Kind::Int, name, {}, number}; }

// The namespace in registration order, which __all__ follows.
NameEntry kNamespace[] = {
    function(noargs<init>("init", "init()\n--\n\nInitialize Velmora SMI library.")),
    function(noargs<list_devices>(
        "list_devices",
        "list_devices()\n--\n\n:return: Return a list of Velmora NPU devices in the system.\n:rtype: List[:class:`~velmora_smi_py.Device`]")),
    function(noargs<list_disabled_devices>(
        "list_disabled_devices",
        "list_disabled_devices()\n--\n\n:return: Return a list of disabled Velmora NPU devices in the system.\n:rtype: List[str]")),
    function(fastcall<enable_device>(
        "enable_device",
        "enable_device(bdf)\n--\n\n:param: BDF of the device to enable.\n:type bdf: str\n:return: None\n:rtype: None")),
    function(fastcall<disable_device>(
        "disable_device",
        "disable_device(bdf)\n--\n\n:param: BDF of the device to disable.\n:type bdf: str\n:return: None\n:rtype: None")),
    function(noargs<driver_info>(
        "driver_info",
        "driver_info()\n--\n\n:return: Return a driver information of the device.\n:rtype: :class:`~velmora_smi_py.VersionInfo`")),
    function(noargs<create_observer_option>(
        "create_observer_option",
        "create_observer_option()\n--\n\n:return: Return a default observer option.\n:rtype: :class:`~velmora_smi_py.ObserverOpt`")),
    function(noargs<create_default_observer>(
        "create_default_observer",
        "create_default_observer()\n--\n\n:return: Return a default observer.\n:rtype: :class:`~velmora_smi_py.Observer`")),
    function(fastcall<create_observer_with_opt>(
        "create_observer_with_opt",
        "create_observer_with_opt(opt)\n--\n\n:param opt: Observer options.\n:type opt: :class:`~velmora_smi_py.ObserverOpt`\n:return: Return an observer with the given options.\n:rtype: :class:`~velmora_smi_py.Observer`")),
    python_class("Device", kDeviceClass),
    python_class("CoreStatuses", kCoreStatusesClass),
    python_class("CoreStatus", kCoreStatusClass),
    python_class("PeStatus", kPeStatusClass),
    python_class("DeviceFile", kDeviceFileClass),
    python_class("DeviceInfo", kDeviceInfoClass),
    python_class("CoreUtilization", kCoreUtilizationClass),
    python_class("Arch", kArchClass),
    python_class("LinkType", kLinkTypeClass),
    python_class("VersionInfo", kVersionInfoClass),
    python_class("DeviceTemperature", kDeviceTemperatureClass),
    python_class("DevicePerformanceCounter", kDevicePerformanceCounterClass),
    python_class("PePerformanceCounter", kPePerformanceCounterClass),
    python_class("CoreFrequency", kCoreFrequencyClass),
    python_class("PeFrequency", kPeFrequencyClass),
    python_class("MemoryFrequency", kMemoryFrequencyClass),
    python_class("GovernorProfile", kGovernorProfileClass),
    python_class("PcieInfo", kPcieInfoClass),
    python_class("PcieDeviceInfo", kPcieDeviceInfoClass),
    python_class("PcieLinkInfo", kPcieLinkInfoClass),
    python_class("SriovInfo", kSriovInfoClass),
    python_class("PcieRootComplexInfo", kPcieRootComplexInfoClass),
    python_class("PcieSwitchInfo", kPcieSwitchInfoClass),
    python_class("ObserverOpt", kObserverOptClass),
    python_class("Observer", kObserverClass),
    {Kind::IntType, "ThrottleReason"},
    constant("THROTTLE_REASON_NONE", 0),
    constant("THROTTLE_REASON_IDLE", 1),
    constant("THROTTLE_REASON_THERMAL_SLOWDOWN", 2),
    constant("THROTTLE_REASON_APP_POWER_CAP", 4),
    constant("THROTTLE_REASON_APP_CLOCK_CAP", 8),
    constant("THROTTLE_REASON_HW_CLOCK_CAP", 16),
    constant("THROTTLE_REASON_HW_BUS_LIMIT", 32),
    constant("THROTTLE_REASON_HW_POWER_CAP", 64),
    constant("THROTTLE_REASON_OTHER_REASON", 128),
    {Kind::Str, "__version__", {}, 0, VELMORA_SMI_VERSION},  // pyproject.toml's, from the build
};

// Must have static storage, since the created module keeps a pointer to it. Its m_name is also
// read by entry_value, which uses it as the module name of every function.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velmora_smi_py",
    "",       // the module's __doc__ is the empty string
    0,        // no per-module state; re-initialisation returns the cached module
    nullptr,  // every function is added one by one
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first initialised the module, -1 before that.
std::atomic<std::int64_t> owner_interpreter{-1};
// Created once, then held for the life of the process.
PyObject *cached_module = nullptr;

// The value of one namespace entry.
Ref entry_value(PyObject *module, NameEntry &entry) {
    // Each case gives either a value or a null Ref with the Python error left set by the call that
    // failed.
    switch (entry.kind) {
        case Kind::Function: {
            // Functions report the public module name, also when the package imports
            // the extension under its qualified name.
            Ref module_name = to_py(std::string_view(module_def.m_name));
            // The function object takes its own references to module and module_name, so the local
            // Ref may go at the end of the case. It does not copy entry.function, which is why the
            // entry is passed by reference and its address taken.
            return module_name ? Ref::steal(PyCFunction_NewEx(&entry.function, module, module_name.get())) : Ref();
        }
        // Uses borrow where the other branches use steal: type() hands over no reference, as the
        // class object keeps its own.
        case Kind::Class:
            return Ref::borrow(reinterpret_cast<PyObject *>(entry.python_class->type()));
        // ThrottleReason is the builtin int itself, not a subclass or an enum. The
        // THROTTLE_REASON_* names are thus plain ints for which isinstance(x, ThrottleReason)
        // holds, as it does for every other int. The nonzero constants are single bits, so 2 | 8 =
        // 10 carries two of them.
        case Kind::IntType: {
            Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
            return builtins ? Ref::steal(PyObject_GetAttrString(builtins.get(), "int")) : Ref();
        }
        case Kind::Int:
            return to_py(entry.number);
        case Kind::Str:
            return to_py(std::string_view(entry.text));
    }
    return Ref();
}

// Adds every entry of the namespace in its order, each name also to __all__.
bool add_namespace(PyObject *module) {
    // The list is attached to the module while still empty and filled afterwards. Module and loop
    // share the same list object, so later appends show up in __all__ without setting it again.
    Ref all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0)
        return false;
    // The array order becomes the order of __all__, from "init" to "__version__". Being listed
    // there, __version__ is also brought in by a star import, which skips underscore names
    // otherwise.
    for (NameEntry &entry : kNamespace) {
        // The value is made before the name is recorded, so an entry that cannot be created does
        // not leave its name in __all__.
        Ref value = entry_value(module, entry);
        if (!value)
            return false;
        Ref name = to_py(std::string_view(entry.name));
        // Both calls take their own references, so value and name can be released at the end of
        // each round. The chain stops at the first failure, with that call's exception still set.
        if (!name || PyList_Append(all.get(), name.get()) < 0 || PyObject_SetAttr(module, name.get(), value.get()) < 0)
            return false;
    }
    return true;
}

// The module lives in the main interpreter only. A sub-interpreter is refused
// before it can claim the module: CPython 3.12 and later run the initialisation
// of a module like this one in an isolated sub-interpreter and refuse the
// module only once it has returned, so a claim made there would lock the main
// interpreter out for the life of the process.
Ref build_module() {
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1)
        return Ref();
    std::int64_t expected = -1;
    if (interpreter != PyInterpreterState_Main() ||
        (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id)) {
        PyErr_SetString(PyExc_ImportError,
                        "velmora_smi_py does not support sub-interpreters: it can only be imported in the "
                        "main interpreter of this process");
        return Ref();
    }
    if (cached_module != nullptr)
        return Ref::borrow(cached_module);
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module || !add_namespace(module.get()))
        return Ref();
    cached_module = Ref(module).release();
    return module;
}
}  // namespace

}  // namespace py

// The import system looks this symbol up by name: PyInit_ followed by the last part of the module
// name. It needs C linkage to avoid name mangling, and default visibility to be exported even when
// the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_velmora_smi_py(void) {
    return py::guard(py::build_module);
}
