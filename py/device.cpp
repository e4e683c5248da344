// The Python class Device: one native handle, bound to the thread that created
// it, carrying every per-device query.
#include <cstddef>
#include <new>
#include <type_traits>

#include "py/binding/args.hpp"
#include "py/binding/object.hpp"
#include "py/binding/thread_bound.hpp"
#include "py/classes.hpp"
#include "py/error.hpp"

namespace py {

namespace {
constexpr const char *kBindingName = "DevicePy";

// The handle is immutable and owns nothing, so the object holds it inline:
// taking a Device argument copies four bytes.
struct DeviceCell {
    smi::Device device;
    ThreadBinding binding;
};
static_assert(std::is_trivially_destructible_v<DeviceCell>);

// Released Device objects kept for reuse, as CPython keeps its small objects:
// list_devices() makes one per card on every call. Touched only with the
// interpreter lock held. Under AddressSanitizer it keeps nothing, so that every
// released object's memory is freed where the sanitizer sees it.
class DeviceFreeList {
public:
    // A released object's memory, or null when none is kept.
    PyObject *take() noexcept { return count_ > 0 ? slots_[--count_] : nullptr; }
    // Keeps the memory of a released object; false when full.
    bool keep(PyObject *self) noexcept {
        if (count_ == kCapacity)
            return false;
        slots_[count_++] = self;
        return true;
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::size_t kCapacity = 0;
#else
    static constexpr std::size_t kCapacity = 64;
#endif
    PyObject *slots_[kCapacity > 0 ? kCapacity : 1] = {};
    std::size_t count_ = 0;
};

constinit DeviceFreeList free_devices;

// A release away from the creating thread is reported; the handle owns
// nothing, so freeing the object is safe on any thread.
void device_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    const ThreadBinding &binding = unbox<DeviceCell>(self).binding;
    if (!binding.on_owner_thread()) [[unlikely]]
        (void)binding.release_allowed(kBindingName, reinterpret_cast<PyObject *>(type));
    if (!free_devices.keep(self))
        PyObject_Free(self);
    Py_DECREF(type);
}

// self of a Device method: the interpreter has checked its type; the thread
// is ours to check.
const smi::Device &self_device(PyObject *self) {
    const DeviceCell &device = unbox<DeviceCell>(self);
    device.binding.ensure_owner_thread(kBindingName);
    return device.device;
}

template <auto Query>
Ref query(PyObject *self) {
    return Query(self_device(self));
}

// A method with one argument: bind it, take self, then hand both to Query.
template <auto Query>
Ref query_with_argument(const char *function, const char *argument, PyObject *self, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames) {
    Arguments<1> bound;
    if (!bound.bind(function, {argument}, args, nargs, kwnames))
        return Ref();
    return Query(self_device(self), bound[0]);
}

Ref target_query(PyObject *object, auto operation) {
    const smi::Device *target = device_argument(object, "target");
    return target ? operation(*target) : Ref();
}

Ref p2p_accessible(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return query_with_argument<[](const smi::Device &device, PyObject *target) {
        return target_query(target, [&](smi::Device t) {
            return convert(device.p2p_accessible(t), [](bool b) { return to_py(b); });
        });
    }>("Device.p2p_accessible", "target", self, args, nargs, kwnames);
}

Ref link_type(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return query_with_argument<[](const smi::Device &device, PyObject *target) {
        return target_query(target, [&](smi::Device t) {
            return convert(device.device_to_device_link_type(t), make_link_type);
        });
    }>("Device.device_to_device_link_type", "target", self, args, nargs, kwnames);
}

Ref set_governor_profile(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return query_with_argument<[](const smi::Device &device, PyObject *profile) {
        const auto value = governor_profile_argument(profile, "profile");
        return value ? convert(device.set_governor_profile(*value)) : Ref();
    }>("Device.set_governor_profile", "profile", self, args, nargs, kwnames);
}

Ref device_files(const smi::Device &device) {
    return convert(device.device_files(),
                   [](const std::vector<smi::DeviceFile> &files) { return list_of(files, make_device_file); });
}

PyMethodDef methods[] = {
    noargs<query<[](const smi::Device &d) { return convert(d.device_info(), make_device_info); }>>(
        "device_info", "device_info($self)\n--\n\n:return: Returns `DeviceInfo` which contains information about NPU device. (e.g. arch, serial, ...)\n:rtype: :class:`~velmora_smi_py.DeviceInfo`"),
    noargs<query<device_files>>(
        "device_files", "device_files($self)\n--\n\n:return: Return a list of device files under this device.\n:rtype: List[:class:`~velmora_smi_py.DeviceFile`]"),
    noargs<query<[](const smi::Device &d) { return convert(d.core_status(), make_core_statuses); }>>(
        "core_status", "core_status($self)\n--\n\n:return: Return status of each core, whether it is available or not.\n:rtype: :class:`~velmora_smi_py.CoreStatuses`"),
    noargs<query<[](const smi::Device &d) { return convert(d.liveness(), [](bool b) { return to_py(b); }); }>>(
        "liveness", "liveness($self)\n--\n\n:return: Returns a liveness state of the device.\n:rtype: bool"),
    noargs<query<[](const smi::Device &d) { return convert(d.core_frequency(), make_core_frequency); }>>(
        "core_frequency", "core_frequency($self)\n--\n\n:return: Returns a core frequency of the device (MHz).\n:rtype: :class:`~velmora_smi_py.CoreFrequency`"),
    noargs<query<[](const smi::Device &d) { return convert(d.memory_frequency(), make_memory_frequency); }>>(
        "memory_frequency", "memory_frequency($self)\n--\n\n:return: Returns a memory frequency of the device (MHz).\n:rtype: :class:`~velmora_smi_py.MemoryFrequency`"),
    noargs<query<[](const smi::Device &d) {
        return convert(d.device_performance_counter(), make_device_performance_counter);
    }>>("device_performance_counter", "device_performance_counter($self)\n--\n\n:return: Returns a performance counter of the device.\n:rtype: :class:`~velmora_smi_py.DevicePerformanceCounter`"),
    noargs<query<[](const smi::Device &d) { return convert(d.power_consumption(), [](double v) { return to_py(v); }); }>>(
        "power_consumption", "power_consumption($self)\n--\n\n:return: Returns a power consumption of the device.\n:rtype: float"),
    noargs<query<[](const smi::Device &d) { return convert(d.device_temperature(), make_device_temperature); }>>(
        "device_temperature", "device_temperature($self)\n--\n\n:return: Returns a temperature of the device in Celsius.\n:rtype: :class:`~velmora_smi_py.DeviceTemperature`"),
    fastcall<link_type>(
        "device_to_device_link_type", "device_to_device_link_type($self, target)\n--\n\n:return: Returns a device link type between two devices.\n:rtype: :class:`~velmora_smi_py.LinkType`"),
    fastcall<p2p_accessible>(
        "p2p_accessible", "p2p_accessible($self, target)\n--\n\n:return: Returns a P2P accessibility between two devices.\n:rtype: bool"),
    noargs<query<[](const smi::Device &d) { return convert(d.governor_profile(), make_governor_profile); }>>(
        "governor_profile", "governor_profile($self)\n--\n\n:return: Returns a governor profile of the device.\n:rtype: :class:`~velmora_smi_py.GovernorProfile`"),
    fastcall<set_governor_profile>(
        "set_governor_profile", "set_governor_profile($self, profile)\n--\n\n:param: Governor profile to set on the device.\n:type: :class:`~velmora_smi_py.GovernorProfile`\n:return: None\n:rtype: None"),
    noargs<query<[](const smi::Device &d) { return convert(d.pcie_info(), make_pcie_info); }>>(
        "pcie_info", "pcie_info($self)\n--\n\n:return: Returns PCIe information of the device.\n:rtype: :class:`~velmora_smi_py.PcieInfo`"),
    noargs<query<[](const smi::Device &d) { return convert(d.throttle_reason(), [](std::uint32_t v) { return to_py(v); }); }>>(
        "throttle_reason", "throttle_reason($self)\n--\n\n:return: Returns a throttle reason of the device.\n:rtype: int"),
    noargs<query<[](const smi::Device &d) {
        return convert(d.memory_utilization(),
                       [](std::unique_ptr<smi::MemoryUtilization> &&m) { return make_memory_utilization(std::move(m)); });
    }>>("memory_utilization", "memory_utilization($self)\n--\n\n:return: Returns a memory utilization of Velmora NPU device."),
    kMethodsEnd,
};

ValueClass<DeviceCell> device_class("builtins.Device", "Abstraction for a single Velmora NPU device.", methods, {},
                                    device_dealloc);
}  // namespace

PyTypeObject *device_type() noexcept { return device_class.type(); }

Ref make_device(smi::Device device) {
    PyObject *self = free_devices.take();
    if (self == nullptr)
        return device_class.make(DeviceCell{device, ThreadBinding()});
    // Kept memory exists only after the class made an object, so the class exists.
    PyObject_Init(self, device_class.type());  // also takes a reference to the heap type
    new (&unbox<DeviceCell>(self)) DeviceCell{device, ThreadBinding()};
    return Ref::steal(self);
}

const smi::Device *device_argument(PyObject *object, const char *argument) {
    if (!device_class.is_instance(object)) {
        if (!PyErr_Occurred())
            raise_conversion_error(argument, object, "Device");
        return nullptr;
    }
    const DeviceCell &device = unbox<DeviceCell>(object);
    device.binding.ensure_owner_thread(kBindingName);
    return &device.device;
}

}  // namespace py
