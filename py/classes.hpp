// What each file of the Python module layer offers the others: its classes
// (created on first use; null with an exception set on failure) and the
// constructors of their objects.
#pragma once

#include <memory>
#include <optional>

#include "py/binding/ref.hpp"
#include "smi/core_status.hpp"
#include "smi/device.hpp"
#include "smi/performance.hpp"
#include "smi/pcie.hpp"
#include "smi/types.hpp"
#include "smi/version.hpp"

namespace py {

// py/types
PyTypeObject *arch_type() noexcept;
PyTypeObject *governor_profile_type() noexcept;
PyTypeObject *link_type_type() noexcept;
Ref make_arch(smi::Arch value);
Ref make_governor_profile(smi::GovernorProfile value);
Ref make_link_type(smi::LinkType value);
// The profile argument; nullopt with TypeError set for anything but a GovernorProfile.
std::optional<smi::GovernorProfile> governor_profile_argument(PyObject *object, const char *argument);

// py/core_status
PyTypeObject *core_status_type() noexcept;
PyTypeObject *core_statuses_type() noexcept;
PyTypeObject *pe_status_type() noexcept;
Ref make_core_statuses(const smi::CoreStatuses &value);

// py/version
PyTypeObject *version_info_type() noexcept;
Ref make_version_info(const smi::VersionInfo &value);

// py/device
PyTypeObject *device_type() noexcept;
Ref make_device(smi::Device device);
// The device held by `object` by the one extraction rule: TypeError (prefixed
// with the argument's name unless it is null, for self) for anything but a
// Device; internal failure for a Device of another thread. Null on TypeError.
const smi::Device *device_argument(PyObject *object, const char *argument);

// py/device_info
PyTypeObject *device_info_type() noexcept;
Ref make_device_info(const smi::DeviceInfo &value);

// py/device_file
PyTypeObject *device_file_type() noexcept;
Ref make_device_file(const smi::DeviceFile &value);

// py/frequency
PyTypeObject *core_frequency_type() noexcept;
PyTypeObject *pe_frequency_type() noexcept;
PyTypeObject *memory_frequency_type() noexcept;
Ref make_core_frequency(const smi::CoreFrequency &value);
Ref make_memory_frequency(const smi::MemoryFrequency &value);

// py/performance
PyTypeObject *device_temperature_type() noexcept;
PyTypeObject *device_performance_counter_type() noexcept;
PyTypeObject *pe_performance_counter_type() noexcept;
PyTypeObject *core_utilization_type() noexcept;
PyTypeObject *memory_utilization_type() noexcept;
Ref make_device_temperature(const smi::DeviceTemperature &value);
Ref make_memory_utilization(std::unique_ptr<smi::MemoryUtilization> value);
Ref make_device_performance_counter(const smi::DevicePerformanceCounter &value);
Ref make_core_utilization(const smi::CoreUtilization &value);

// py/pcie
PyTypeObject *pcie_info_type() noexcept;
PyTypeObject *pcie_device_info_type() noexcept;
PyTypeObject *pcie_link_info_type() noexcept;
PyTypeObject *sriov_info_type() noexcept;
PyTypeObject *pcie_root_complex_info_type() noexcept;
PyTypeObject *pcie_switch_info_type() noexcept;
Ref make_pcie_info(const smi::PcieInfo &value);

// py/observer
PyTypeObject *observer_opt_type() noexcept;
PyTypeObject *observer_type() noexcept;
Ref create_observer_option(PyObject *module);
Ref create_default_observer(PyObject *module);
Ref create_observer_with_opt(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

}  // namespace py
