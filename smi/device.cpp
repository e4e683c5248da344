// Per-device queries: one native call each (five for pcie_info).
#include "smi/device.hpp"

#include "smi/call.hpp"
#include "smi/performance.hpp"

namespace smi {

using namespace native;
using detail::call_native;
using detail::read_native;
using detail::read_record;

namespace {
// Converts a successful result with `convert`, passes an error on.
template <class T, class F>
auto map(Result<T> &&r, F convert) -> Result<decltype(convert(std::move(r).value()))> {
    if (!r)
        return r.error();
    return convert(std::move(r).value());
}
}  // namespace

Result<DeviceInfo> Device::device_info() const {
    return read_record<DeviceInfo>(velmora_smi_get_device_info, handle_);
}

Result<std::vector<DeviceFile>> Device::device_files() const {
    NativeDeviceFiles raw{};
    if (auto error = check(velmora_smi_get_device_files(handle_, &raw)))
        return *error;
    return values_of<DeviceFile>(valid_entries(raw.count, raw.files));
}

Result<CoreStatuses> Device::core_status() const {
    return read_record<CoreStatuses>(velmora_smi_get_device_core_status, handle_);
}

Result<bool> Device::liveness() const {
    return map(read_native<std::uint8_t>(velmora_smi_get_device_liveness, handle_),
               [](std::uint8_t byte) { return (byte & 1) != 0; });
}

Result<CoreFrequency> Device::core_frequency() const {
    return read_record<CoreFrequency>(velmora_smi_get_core_frequency, handle_);
}

Result<MemoryFrequency> Device::memory_frequency() const {
    return map(read_native<NativeMemoryFrequency>(velmora_smi_get_memory_frequency, handle_),
               [](const NativeMemoryFrequency &raw) { return MemoryFrequency{raw.frequency}; });
}

Result<double> Device::power_consumption() const {
    return read_native<double>(velmora_smi_get_device_power_consumption, handle_);
}

Result<DeviceTemperature> Device::device_temperature() const {
    return read_native<NativeDeviceTemperature>(velmora_smi_get_device_temperature, handle_);
}

Result<std::uint32_t> Device::throttle_reason() const {
    return read_native<std::uint32_t>(velmora_smi_get_throttle_reason, handle_);
}

Result<GovernorProfile> Device::governor_profile() const {
    return map(read_native<std::uint32_t>(velmora_smi_get_governor_profile, handle_),
               governor_profile_from_native);
}

Result<void> Device::set_governor_profile(GovernorProfile profile) const {
    return call_native(velmora_smi_set_governor_profile(handle_, to_native(profile)));
}

Result<std::unique_ptr<MemoryUtilization>> Device::memory_utilization() const {
    auto value = std::make_unique<MemoryUtilization>();
    if (auto error = check(velmora_smi_get_memory_utilization(handle_, &value->raw)))
        return *error;
    return value;
}

Result<PcieInfo> Device::pcie_info() const {
    PcieInfo info{};
    PcieSwitchInfo switch_info{};
    if (auto e = check(velmora_smi_get_pcie_device_info(handle_, &info.device_info)))
        return *e;
    if (auto e = check(velmora_smi_get_pcie_link_info(handle_, &info.link_info)))
        return *e;
    if (auto e = check(velmora_smi_get_sriov_info(handle_, &info.sriov_info)))
        return *e;
    if (auto e = check(velmora_smi_get_pcie_root_complex_info(handle_, &info.root_complex_info)))
        return *e;
    if (auto e = check(velmora_smi_get_pcie_switch_info(handle_, &switch_info)))
        return *e;
    if (!is_absent_switch(switch_info))
        info.switch_info = switch_info;
    return info;
}

Result<bool> Device::p2p_accessible(Device target) const {
    return map(read_native<std::uint8_t>(velmora_smi_get_p2p_accessible, handle_, target.handle_),
               [](std::uint8_t byte) { return (byte & 1) != 0; });
}

Result<LinkType> Device::device_to_device_link_type(Device target) const {
    return map(read_native<std::uint32_t>(velmora_smi_get_device_to_device_link_type, handle_, target.handle_),
               link_type_from_native);
}

Result<DevicePerformanceCounter> Device::device_performance_counter() const {
    return read_record<DevicePerformanceCounter>(velmora_smi_get_device_performance_counter, handle_);
}

}  // namespace smi
