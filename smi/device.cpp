// Per-device queries: one native call each (five for pcie_info).
#include "smi/device.hpp"

#include "smi/call.hpp"
#include "smi/performance.hpp"

namespace smi {

using namespace native;
using detail::call;

namespace {
// Liveness and peer access: only the lowest bit of the byte counts.
constexpr bool lowest_bit(std::uint8_t byte) noexcept { return (byte & 1) != 0; }
}  // namespace

// call() passes handle_ first and the address of the new value's zeroed record last, the argument
// order the native function must have. A failing status becomes the error, and no DeviceInfo is
// returned.
Result<DeviceInfo> Device::device_info() const { return call<DeviceInfo>(velmora_smi_get_device_info, handle_); }

Result<DeviceFiles> Device::device_files() const { return call<DeviceFiles>(velmora_smi_get_device_files, handle_); }

// Success here does not vouch for the entry count: it is checked when pe_status() is called on the
// result, where a count above 128 is an internal failure.
Result<CoreStatuses> Device::core_status() const {
    return call<CoreStatuses>(velmora_smi_get_device_core_status, handle_);
}

// The native function writes a byte, not a bool. transform() runs only on success, so 3 gives
// true, 2 gives false, and an error passes through unchanged.
Result<bool> Device::liveness() const {
    return call<std::uint8_t>(velmora_smi_get_device_liveness, handle_).transform(lowest_bit);
}

Result<CoreFrequency> Device::core_frequency() const {
    return call<CoreFrequency>(velmora_smi_get_core_frequency, handle_);
}

Result<MemoryFrequency> Device::memory_frequency() const {
    return call<MemoryFrequency>(velmora_smi_get_memory_frequency, handle_);
}

// A scalar has no record around it, so the native function writes straight into the double.
Result<double> Device::power_consumption() const {
    return call<double>(velmora_smi_get_device_power_consumption, handle_);
}

Result<DeviceTemperature> Device::device_temperature() const {
    return call<DeviceTemperature>(velmora_smi_get_device_temperature, handle_);
}

Result<std::uint32_t> Device::throttle_reason() const {
    return call<std::uint32_t>(velmora_smi_get_throttle_reason, handle_);
}

// The native code is read as a plain integer and converted only after the call succeeded.
Result<GovernorProfile> Device::governor_profile() const {
    return call<std::uint32_t>(velmora_smi_get_governor_profile, handle_).transform(governor_profile_from_native);
}

// With no output type, call() appends no record pointer, and the result carries only success or
// the error.
Result<void> Device::set_governor_profile(GovernorProfile profile) const {
    return call(velmora_smi_set_governor_profile, handle_, to_native(profile));
}

Result<MemoryUtilization> Device::memory_utilization() const {
    return call<MemoryUtilization>(velmora_smi_get_memory_utilization, handle_);
}

// Five native calls fill one PcieInfo, each writing its own part.
Result<PcieInfo> Device::pcie_info() const {
    using detail::read_into;
    return detail::filled<PcieInfo>([this](PcieInfo &info) {
        // and_then() runs the next read only if the one before succeeded. If the link read fails,
        // the last three functions are not called and that error replaces the whole value, so a
        // caller never sees a partly filled PcieInfo.
        return read_into(info.device_info_, velmora_smi_get_pcie_device_info, handle_)
            .and_then([&] { return read_into(info.link_info_, velmora_smi_get_pcie_link_info, handle_); })
            .and_then([&] { return read_into(info.sriov_info_, velmora_smi_get_sriov_info, handle_); })
            .and_then(
                [&] { return read_into(info.root_complex_info_, velmora_smi_get_pcie_root_complex_info, handle_); })
            .and_then([&] { return read_into(info.switch_info_, velmora_smi_get_pcie_switch_info, handle_); });
    });
}

// This device's handle goes first and the target's second.
Result<bool> Device::p2p_accessible(Device target) const {
    return call<std::uint8_t>(velmora_smi_get_p2p_accessible, handle_, target.handle_).transform(lowest_bit);
}

Result<LinkType> Device::device_to_device_link_type(Device target) const {
    return call<std::uint32_t>(velmora_smi_get_device_to_device_link_type, handle_, target.handle_)
        .transform(link_type_from_native);
}

Result<DevicePerformanceCounter> Device::device_performance_counter() const {
    return call<DevicePerformanceCounter>(velmora_smi_get_device_performance_counter, handle_);
}

}  // namespace smi
