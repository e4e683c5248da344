// A card as the device access layer sees it: its native handle and every
// per-device query, each returning its value or an SmiError.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "smi/core_status.hpp"
#include "smi/device_file.hpp"
#include "smi/device_info.hpp"
#include "smi/frequency.hpp"
#include "smi/pcie.hpp"
#include "smi/result.hpp"
#include "smi/types.hpp"

namespace smi {

class DevicePerformanceCounter;
class DeviceTemperature;
class MemoryUtilization;

class Device {
public:
    constexpr explicit Device(std::uint32_t handle) noexcept : handle_(handle) {}

    constexpr std::uint32_t handle() const noexcept { return handle_; }
    friend constexpr bool operator==(Device a, Device b) noexcept { return a.handle_ == b.handle_; }

    Result<DeviceInfo> device_info() const;
    Result<DeviceFiles> device_files() const;
    Result<CoreStatuses> core_status() const;
    Result<bool> liveness() const;
    Result<CoreFrequency> core_frequency() const;
    Result<MemoryFrequency> memory_frequency() const;
    Result<double> power_consumption() const;
    Result<DeviceTemperature> device_temperature() const;
    Result<std::uint32_t> throttle_reason() const;
    Result<GovernorProfile> governor_profile() const;
    Result<void> set_governor_profile(GovernorProfile profile) const;
    Result<MemoryUtilization> memory_utilization() const;
    // Five native calls in a fixed order, stopping at the first failure.
    Result<PcieInfo> pcie_info() const;
    Result<bool> p2p_accessible(Device target) const;
    Result<LinkType> device_to_device_link_type(Device target) const;
    Result<DevicePerformanceCounter> device_performance_counter() const;

private:
    std::uint32_t handle_;
};

}  // namespace smi

template <>
struct std::hash<smi::Device> {
    std::size_t operator()(smi::Device d) const noexcept { return std::hash<std::uint32_t>{}(d.handle()); }
};
