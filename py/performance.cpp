// The Python classes DeviceTemperature, MemoryUtilization, Memory,
// MemoryBlock, DevicePerformanceCounter, PePerformanceCounter and CoreUtilization.
#include "py/binding/object.hpp"  // Python.h first: datetime.h builds on it

#include <datetime.h>

#include "py/classes.hpp"
#include "smi/performance.hpp"

namespace py {

namespace {
using smi::CoreUtilization;
using smi::DevicePerformanceCounter;
using smi::DeviceTemperature;
using smi::Memory;
using smi::MemoryBlock;
using smi::MemoryUtilization;
using smi::PePerformanceCounter;

// Both readings come from the same stored value, so soc_peak and ambient of one object belong
// together; a newer temperature needs a new object.
PyMethodDef device_temperature_methods[] = {
    noargs<field<&DeviceTemperature::soc_peak>>(
        "soc_peak",
        "soc_peak($self)\n--\n\n:return: Returns the highest temperature observed from SoC sensors.\n:rtype: float"),
    noargs<field<&DeviceTemperature::ambient>>(
        "ambient",
        "ambient($self)\n--\n\n:return: Returns the temperature observed from sensors attached to the board\n:rtype: float"),
    kMethodsEnd,
};
// The stored DeviceTemperature lives inside the Python object, whose methods read it without going
// back to the device.
ValueClass<DeviceTemperature> device_temperature("builtins.DeviceTemperature",
                                                 "A struct for a temperature information of the device",
                                                 device_temperature_methods);

// Memory utilization ---------------------------------------------------------

PyMethodDef memory_block_methods[] = {
    noargs<list_field<&MemoryBlock::core>>(
        "core", "core($self)\n--\n\n:return: Returns core information which memory is used by.\n:rtype: List[int]"),
    noargs<field<&MemoryBlock::total_bytes>>(
        "total_bytes", "total_bytes($self)\n--\n\n:return: Returns total memory size in bytes.\n:rtype: int"),
    noargs<field<&MemoryBlock::in_use_bytes>>(
        "in_use_bytes", "in_use_bytes($self)\n--\n\n:return: Returns used memory size in bytes.\n:rtype: int"),
    kMethodsEnd,
};
// MemoryBlock, Memory and MemoryUtilization get no published class reference below and are not in
// the module namespace. Python code meets them as return values and cannot import them by name
// from the module.
ValueClass<MemoryBlock> memory_block("builtins.MemoryBlock",
                                     "A struct for a (fusioned) memory information of the device",
                                     memory_block_methods);

// Here list_field is given memory_block to wrap the elements, whereas MemoryBlock.core above names
// no class because its elements become plain ints.
PyMethodDef memory_methods[] = {
    noargs<list_field<&Memory::memory, memory_block>>(
        "memory",
        "memory($self)\n--\n\n:return: Returns memory information.\nrtype: List[:class:`~velmora_smi_py.MemoryBlock`]"),
    kMethodsEnd,
};
// Each Memory holds its own copy of its kind (17,928 bytes), never the record it came from.
ValueClass<Memory> memory("builtins.Memory", "A struct for memory information", memory_methods);

// The four kinds share the one Python class Memory, so a returned object does not say which kind
// it describes; the caller has to remember which accessor it came from.
PyMethodDef memory_utilization_methods[] = {
    noargs<object_field<&MemoryUtilization::dram, memory>>(
        "dram", "dram($self)\n--\n\n:return: Returns DRAM memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
    noargs<object_field<&MemoryUtilization::dram_shared, memory>>(
        "dram_shared",
        "dram_shared($self)\n--\n\n:return: Returns shared DRAM memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
    noargs<object_field<&MemoryUtilization::sram, memory>>(
        "sram", "sram($self)\n--\n\n:return: Returns SRAM memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
    noargs<object_field<&MemoryUtilization::instruction, memory>>(
        "instruction",
        "instruction($self)\n--\n\n:return: Returns instruction memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
    kMethodsEnd,
};
// Reached last in the chain MemoryBlock, Memory, MemoryUtilization: each class must exist before
// the table that names it as a template argument.
ValueClass<MemoryUtilization> memory_utilization("builtins.MemoryUtilization",
                                                 "A struct for memory utilization information of the device",
                                                 memory_utilization_methods);

// Performance counters -------------------------------------------------------

// A naive local datetime through the interpreter's datetime C interface,
// imported once per process on first use.
Ref timestamp(PyObject *self) {
    // The tick count is passed on unscaled, while datetime expects seconds since 1970. The clock
    // type behind timestamp() must therefore count whole seconds; with milliseconds every result
    // would be wrong by a factor of 1000.
    const auto seconds = unbox<PePerformanceCounter>(self).timestamp().time_since_epoch().count();
    // PyDateTimeAPI is a static variable that datetime.h defines separately in each source file,
    // so an import done elsewhere would not fill this one. The macro reports no status: failure
    // shows as a pointer that is still null, with the exception already set.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr)
            return Ref();
    }
    // The detour through an unsigned type affects negative counts: -1 becomes about 1.8e19, which
    // is beyond the range of datetime, so the call below raises instead of returning a time before
    // 1970. Ordinary counts pass unchanged, as a double holds whole numbers exactly up to 2^53.
    Ref value = to_py(static_cast<double>(static_cast<std::uint64_t>(seconds)));
    if (!value)
        return value;
    // These are the arguments of datetime.fromtimestamp(value, tz). With None as tz the result is
    // in local time and carries no tzinfo: 1700000000 gives 2023-11-14 22:13:20 where local time
    // is UTC, and another hour elsewhere. The tuple takes its own references to both items.
    Ref args = Ref::steal(PyTuple_Pack(2, value.get(), Py_None));
    if (!args)
        return args;
    // A null result, for a value out of range for instance, is passed on as a null Ref with the
    // exception still set.
    return Ref::steal(PyDateTime_FromTimestamp(args.get()));
}

// The timestamp entry uses the function above because a time point needs conversion to datetime;
// the other entries read plain numbers through field.
PyMethodDef pe_performance_counter_methods[] = {
    noargs<timestamp>(
        "timestamp",
        "timestamp($self)\n--\n\n:return: Returns a timestamp of the performance counter.\n:rtype: datetime.datetime"),
    noargs<field<&PePerformanceCounter::core>>(
        "core", "core($self)\n--\n\n:return: Returns a core index of the performance counter.\n:rtype: int"),
    noargs<field<&PePerformanceCounter::cycle_count>>(
        "cycle_count",
        "cycle_count($self)\n--\n\n:return: Returns a cycle count of the performance counter.\n:rtype: int"),
    noargs<field<&PePerformanceCounter::task_execution_cycle>>(
        "task_execution_cycle",
        "task_execution_cycle($self)\n--\n\n:return: Returns a task execution cycle of the performance counter.\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<PePerformanceCounter> pe_performance_counter("builtins.PePerformanceCounter", nullptr,
                                                        pe_performance_counter_methods);

// Gives one PePerformanceCounter per element, each with its own core index and timestamp, so a
// caller can match elements by core() instead of by list position.
PyMethodDef device_performance_counter_methods[] = {
    noargs<list_field<&DevicePerformanceCounter::pe_performance_counters, pe_performance_counter>>(
        "pe_performance_counters",
        "pe_performance_counters($self)\n--\n\n:return: Returns a utilization of PE cores of the device.\n:rtype: List[:class:`~velmora_smi_py.PePerformanceCounter`]"),
    kMethodsEnd,
};
ValueClass<DevicePerformanceCounter> device_performance_counter("builtins.DevicePerformanceCounter", nullptr,
                                                                device_performance_counter_methods);

// The usage figure has meaning only together with the time window stored beside it, so keep both
// when copying values out of the object.
PyMethodDef core_utilization_methods[] = {
    noargs<field<&CoreUtilization::core>>("core",
                                          "core($self)\n--\n\n:return: Returns list of PE core index.\n:rtype: int"),
    noargs<field<&CoreUtilization::time_window_mil>>(
        "time_window_mil", "time_window_mil($self)\n--\n\n:return: Returns time window for utilization.\n:rtype: int"),
    noargs<field<&CoreUtilization::pe_usage_percentage>>(
        "pe_usage_percentage",
        "pe_usage_percentage($self)\n--\n\n:return: Returns PE usage percentage.\n:rtype: float"),
    kMethodsEnd,
};
ValueClass<CoreUtilization> core_utilization("builtins.CoreUtilization",
                                             "A struct for the utilization of one PE core over a time window",
                                             core_utilization_methods);
}  // namespace

// Only the classes registered in py/lib.cpp get a reference here; to make one of the memory
// classes importable, add its reference and an entry in kNamespace.
PythonClass &kDeviceTemperatureClass = device_temperature;
PythonClass &kDevicePerformanceCounterClass = device_performance_counter;
PythonClass &kPePerformanceCounterClass = pe_performance_counter;
PythonClass &kCoreUtilizationClass = core_utilization;

Ref make_device_temperature(const DeviceTemperature &value) { return device_temperature.make(value); }
// Unlike its neighbours this factory takes an rvalue and moves it into the Python object, so the
// caller must give the value up and not read it afterwards.
Ref make_memory_utilization(MemoryUtilization &&value) { return memory_utilization.make(std::move(value)); }
Ref make_device_performance_counter(const DevicePerformanceCounter &value) {
    return device_performance_counter.make(value);
}
// Passed by name to list_of in Observer.get_core_utilization, which calls it for each element, so
// its signature has to keep accepting a const reference.
Ref make_core_utilization(const CoreUtilization &value) { return core_utilization.make(value); }

}  // namespace py
