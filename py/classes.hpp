// What each file of the Python module layer offers the others: its classes of
// the namespace, new objects of its classes (null with an exception set on
// failure) and its argument conversions.
#pragma once

#include <optional>

#include "py/binding/object.hpp"
#include "py/binding/ref.hpp"
#include "smi/core_status.hpp"
#include "smi/device.hpp"
#include "smi/lib.hpp"
#include "smi/pcie.hpp"
#include "smi/performance.hpp"
#include "smi/types.hpp"
#include "smi/version.hpp"

namespace py {

// py/types
extern PythonClass &kArchClass;
extern PythonClass &kGovernorProfileClass;
extern PythonClass &kLinkTypeClass;
Ref make_arch(smi::Arch value);
Ref make_governor_profile(smi::GovernorProfile value);
Ref make_link_type(smi::LinkType value);
// The profile argument; nullopt with TypeError set for anything but a GovernorProfile.
std::optional<smi::GovernorProfile> governor_profile_argument(PyObject *object, const char *argument);

// py/core_status
extern PythonClass &kCoreStatusClass;
extern PythonClass &kPeStatusClass;
extern PythonClass &kCoreStatusesClass;
Ref make_core_statuses(const smi::CoreStatuses &value);

// py/version
extern PythonClass &kVersionInfoClass;
Ref make_version_info(const smi::VersionInfo &value);

// py/device
extern PythonClass &kDeviceClass;
// A new list of new Device objects, one per listed card, bound to this thread.
Ref make_devices(const smi::DeviceList &devices);
// The device held by `object` by the one extraction rule: TypeError (prefixed
// with the argument's name unless it is null, for self) for anything but a
// Device; internal failure for a Device of another thread. Null on TypeError.
const smi::Device *device_argument(PyObject *object, const char *argument);

// py/device_info
extern PythonClass &kDeviceInfoClass;
Ref make_device_info(const smi::DeviceInfo &value);

// py/device_file
extern PythonClass &kDeviceFileClass;
Ref make_device_files(const smi::DeviceFiles &value);

// py/frequency
extern PythonClass &kCoreFrequencyClass;
extern PythonClass &kPeFrequencyClass;
extern PythonClass &kMemoryFrequencyClass;
Ref make_core_frequency(const smi::CoreFrequency &value);
Ref make_memory_frequency(const smi::MemoryFrequency &value);

// py/performance
extern PythonClass &kDeviceTemperatureClass;
extern PythonClass &kDevicePerformanceCounterClass;
extern PythonClass &kPePerformanceCounterClass;
extern PythonClass &kCoreUtilizationClass;
Ref make_device_temperature(const smi::DeviceTemperature &value);
Ref make_memory_utilization(smi::MemoryUtilization &&value);
Ref make_device_performance_counter(const smi::DevicePerformanceCounter &value);
Ref make_core_utilization(const smi::CoreUtilization &value);

// py/pcie
extern PythonClass &kPcieInfoClass;
extern PythonClass &kPcieDeviceInfoClass;
extern PythonClass &kPcieLinkInfoClass;
extern PythonClass &kSriovInfoClass;
extern PythonClass &kPcieRootComplexInfoClass;
extern PythonClass &kPcieSwitchInfoClass;
Ref make_pcie_info(const smi::PcieInfo &value);

// py/observer
extern PythonClass &kObserverOptClass;
extern PythonClass &kObserverClass;
Ref create_observer_option(PyObject *module);
Ref create_default_observer(PyObject *module);
Ref create_observer_with_opt(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

}  // namespace py
