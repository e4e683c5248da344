// The Python class Device: one native handle, bound to the thread that created
// it, carrying every per-device query.
#include <type_traits>

#include "py/binding/args.hpp"
#include "py/binding/object.hpp"
#include "py/binding/thread_bound.hpp"
#include "py/classes.hpp"
#include "py/error.hpp"

namespace py {

namespace {
// Wraps an smi::Device in a Python object together with the token of its creating thread, and
// turns a method call into a call of the access layer. The call goes through query() or
// query_with_argument() to the native operation, and convert() makes its result a Python object or
// raises its error. Devices reach Python through make_devices() and come back as arguments through
// device_argument(). The handle is handed out only by self_device() and device_argument(), which
// both check the owner thread first; device_dealloc() merely reports a mismatch and goes on.
constexpr const char *kBindingName = "DevicePy";

// The handle is immutable and owns nothing, so the object holds it inline:
// taking a Device argument copies four bytes.
struct DeviceCell {
    smi::Device device;
    // Set when the object is boxed and not changed here afterwards, so a Device cannot be moved to
    // another thread.
    ThreadBinding binding;
};
// device_dealloc() frees the object on whichever thread drops it, so a member that gained a
// destructor has to stop the build here.
static_assert(std::is_trivially_destructible_v<DeviceCell>);

// A release away from the creating thread is reported; the handle owns
// nothing, so freeing the object is safe on any thread.
void device_dealloc(PyObject *self) {
    // A reference into the object itself, so it must not be used after dealloc() below.
    const ThreadBinding &binding = unbox<DeviceCell>(self).binding;
    // The inline test keeps the usual release short; release_allowed() repeats it. Its answer is
    // dropped because the object is freed either way. The type stands in for the object in the
    // report, since self has no references left and must not gain new ones.
    if (!binding.on_owner_thread()) [[unlikely]]
        (void)binding.release_allowed(kBindingName, reinterpret_cast<PyObject *>(Py_TYPE(self)));
    dealloc<DeviceCell>(self);
}

// self of a Device method: the interpreter has checked its type; the thread
// is ours to check.
const smi::Device &self_device(PyObject *self) {
    const DeviceCell &device = unbox<DeviceCell>(self);
    // Does not return normally on another thread, so the native operation is not started there.
    device.binding.ensure_owner_thread(kBindingName);
    return device.device;
}

// Any scalar result as its Python value.
constexpr auto scalar = [](auto value) { return to_py(value); };

// A method without arguments: the access layer's Operation on self, its value
// made into a Python object by Make, its error raised.
template <auto Operation, auto Make>
Ref query(PyObject *self) {
    // For liveness, Operation is &smi::Device::liveness and Make is scalar, so the native value
    // goes to the to_py() overload for its type. A result with a Python class of its own names
    // that class's make function instead.
    return convert(std::invoke(Operation, self_device(self)), Make);
}

// A method with one argument: bind it, take self, then hand both to Query.
template <auto Query>
Ref query_with_argument(const char *function, const char *argument, PyObject *self, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames) {
    Arguments<1> bound;
    // Binding comes before the thread check on self: a call with bad arguments from another thread
    // gets the argument error, not the internal failure.
    if (!bound.bind(function, {argument}, args, nargs, kwnames))
        return Ref();
    // Query gets the argument as a raw PyObject*, a borrowed reference, and must add its own if it
    // keeps the object.
    return Query(self_device(self), bound[0]);
}

// A method whose one argument is the Device `target`: Operation(self, target).
template <auto Operation, auto Make>
Ref target_query(const char *function, PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Self has passed its thread check before this lambda runs and device_argument() checks the
    // target, so both devices must belong to the calling thread. The lambda captures nothing,
    // which lets it be a template argument; Operation and Make are template parameters for the
    // same reason.
    return query_with_argument<[](const smi::Device &device, PyObject *object) {
        const smi::Device *target = device_argument(object, "target");
        // A null target means the TypeError is already set, and the empty Ref passes that on
        // without calling the operation.
        return target ? convert(std::invoke(Operation, device, *target), Make) : Ref();
    }>(function, "target", self, args, nargs, kwnames);
}

Ref p2p_accessible(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return target_query<&smi::Device::p2p_accessible, scalar>("Device.p2p_accessible", self, args, nargs, kwnames);
}

Ref link_type(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return target_query<&smi::Device::device_to_device_link_type, make_link_type>("Device.device_to_device_link_type",
                                                                                  self, args, nargs, kwnames);
}

Ref set_governor_profile(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return query_with_argument<[](const smi::Device &device, PyObject *profile) {
        const auto value = governor_profile_argument(profile, "profile");
        // This tests whether there is a profile, not its value, so a profile numbered 0 would
        // still be set. The empty Ref leaves the TypeError from governor_profile_argument()
        // pending.
        return value ? convert(device.set_governor_profile(*value)) : Ref();
    }>("Device.set_governor_profile", "profile", self, args, nargs, kwnames);
}

// The interpreter reads the table up to kMethodsEnd, so new entries go before it. In each
// docstring the text before the line with two dashes is the signature that Python's introspection
// shows; keep its form when editing, or it becomes ordinary help text.
PyMethodDef methods[] = {
    noargs<query<&smi::Device::device_info, make_device_info>>(
        "device_info",
        "device_info($self)\n--\n\n:return: Returns `DeviceInfo` which contains information about NPU device. (e.g. arch, serial, ...)\n:rtype: :class:`~velmora_smi_py.DeviceInfo`"),
    noargs<query<&smi::Device::device_files, make_device_files>>(
        "device_files",
        "device_files($self)\n--\n\n:return: Return a list of device files under this device.\n:rtype: List[:class:`~velmora_smi_py.DeviceFile`]"),
    noargs<query<&smi::Device::core_status, make_core_statuses>>(
        "core_status",
        "core_status($self)\n--\n\n:return: Return status of each core, whether it is available or not.\n:rtype: :class:`~velmora_smi_py.CoreStatuses`"),
    noargs<query<&smi::Device::liveness, scalar>>(
        "liveness", "liveness($self)\n--\n\n:return: Returns a liveness state of the device.\n:rtype: bool"),
    noargs<query<&smi::Device::core_frequency, make_core_frequency>>(
        "core_frequency",
        "core_frequency($self)\n--\n\n:return: Returns a core frequency of the device (MHz).\n:rtype: :class:`~velmora_smi_py.CoreFrequency`"),
    noargs<query<&smi::Device::memory_frequency, make_memory_frequency>>(
        "memory_frequency",
        "memory_frequency($self)\n--\n\n:return: Returns a memory frequency of the device (MHz).\n:rtype: :class:`~velmora_smi_py.MemoryFrequency`"),
    noargs<query<&smi::Device::device_performance_counter, make_device_performance_counter>>(
        "device_performance_counter",
        "device_performance_counter($self)\n--\n\n:return: Returns a performance counter of the device.\n:rtype: :class:`~velmora_smi_py.DevicePerformanceCounter`"),
    noargs<query<&smi::Device::power_consumption, scalar>>(
        "power_consumption",
        "power_consumption($self)\n--\n\n:return: Returns a power consumption of the device.\n:rtype: float"),
    noargs<query<&smi::Device::device_temperature, make_device_temperature>>(
        "device_temperature",
        "device_temperature($self)\n--\n\n:return: Returns a temperature of the device in Celsius.\n:rtype: :class:`~velmora_smi_py.DeviceTemperature`"),
    fastcall<link_type>(
        "device_to_device_link_type",
        "device_to_device_link_type($self, target)\n--\n\n:return: Returns a device link type between two devices.\n:rtype: :class:`~velmora_smi_py.LinkType`"),
    fastcall<p2p_accessible>(
        "p2p_accessible",
        "p2p_accessible($self, target)\n--\n\n:return: Returns a P2P accessibility between two devices.\n:rtype: bool"),
    noargs<query<&smi::Device::governor_profile, make_governor_profile>>(
        "governor_profile",
        "governor_profile($self)\n--\n\n:return: Returns a governor profile of the device.\n:rtype: :class:`~velmora_smi_py.GovernorProfile`"),
    fastcall<set_governor_profile>(
        "set_governor_profile",
        "set_governor_profile($self, profile)\n--\n\n:param: Governor profile to set on the device.\n:type: :class:`~velmora_smi_py.GovernorProfile`\n:return: None\n:rtype: None"),
    noargs<query<&smi::Device::pcie_info, make_pcie_info>>(
        "pcie_info",
        "pcie_info($self)\n--\n\n:return: Returns PCIe information of the device.\n:rtype: :class:`~velmora_smi_py.PcieInfo`"),
    noargs<query<&smi::Device::throttle_reason, scalar>>(
        "throttle_reason",
        "throttle_reason($self)\n--\n\n:return: Returns a throttle reason of the device.\n:rtype: int"),
    noargs<query<&smi::Device::memory_utilization, make_memory_utilization>>(
        "memory_utilization",
        "memory_utilization($self)\n--\n\n:return: Returns a memory utilization of Velmora NPU device."),
    kMethodsEnd,
};

// Passing device_dealloc puts the thread report ahead of the ordinary freeing of a boxed value.
ValueClass<DeviceCell> device_class("builtins.Device", "Abstraction for a single Velmora NPU device.", methods, {},
                                    device_dealloc);
}  // namespace

PythonClass &kDeviceClass = device_class;

Ref make_devices(const smi::DeviceList &devices) {
    // Asked for once for the whole list; null is a failure and is passed on before anything is
    // made.
    PyTypeObject *type = device_class.type();
    if (type == nullptr)
        return Ref();
    const ThreadBinding binding;  // one reading of the thread for the whole list
    // No cards give an empty list. If boxing the second of three cards fails, list_of() returns
    // null and drops the list with the first Device in it; that release happens on the owner
    // thread, so nothing is reported.
    return list_of(devices.devices(), [&](smi::Device device) { return box<DeviceCell>(type, device, binding); });
}

const smi::Device *device_argument(PyObject *object, const char *argument) {
    // The type has to be settled before unbox() reads the object as a DeviceCell.
    if (!device_class.is_instance(object)) {
        // The check may itself have left an exception; that one is kept, and the TypeError is
        // raised only when none is pending.
        if (!PyErr_Occurred())
            raise_conversion_error(argument, object, "Device");
        return nullptr;
    }
    const DeviceCell &device = unbox<DeviceCell>(object);
    device.binding.ensure_owner_thread(kBindingName);
    // Points into the Python object, so it is valid only while the caller keeps that object alive.
    return &device.device;
}

}  // namespace py
