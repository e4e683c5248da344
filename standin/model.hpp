// The simulated cards: fixed identity and PCIe placement per card slot, and
// readings derived from a smooth, deterministic per-core load over steady time.
#pragma once

#include <cstdint>
#include <string_view>

#include "smi/native.hpp"

namespace velmora_sim::model {

namespace native = smi::native;

inline constexpr std::uint32_t kGovernorPerformance = 0;
inline constexpr std::uint32_t kGovernorPowerSave = 1;

inline constexpr std::uint32_t kLinkNoc = 70;
inline constexpr std::uint32_t kLinkBridge = 30;
inline constexpr std::uint32_t kLinkCpu = 20;

inline constexpr std::uint32_t kThrottleIdle = 1;
inline constexpr std::uint32_t kThrottleThermalSlowdown = 2;
inline constexpr std::uint32_t kThrottleAppPowerCap = 4;
inline constexpr std::uint32_t kThrottleAppClockCap = 8;
inline constexpr std::uint32_t kThrottleHwPowerCap = 64;

struct CardIdentity {
    char name[32];
    char serial[24];
    char uuid[40];
    char bdf[16];
    std::uint16_t domain;
    std::uint8_t root_bus;
    std::uint8_t switch_bus;
    std::uint8_t card_bus;
};

// Identity of card slot `card` (below kMaxCards); the same for every fleet size.
const CardIdentity &identity(std::uint32_t card);

// Cards are paired behind one PCIe switch each; the first half of the pairs
// sits on NUMA node 0, the rest on node 1.
std::int32_t numa_node(std::uint32_t card, std::uint32_t fleet_size);
bool same_switch(std::uint32_t a, std::uint32_t b);
std::uint32_t link_type(std::uint32_t a, std::uint32_t b);
bool p2p_accessible(std::uint32_t a, std::uint32_t b);

// Busy share of one core at uptime t, between 0.02 and 0.94.
double core_load(std::uint32_t card, std::uint32_t core, double t);
// Integral of core_load over [t0, t1], in seconds.
double core_load_integral(std::uint32_t card, std::uint32_t core, double t0, double t1);
double card_load(std::uint32_t card, double t);

std::uint32_t core_clock_mhz(std::uint32_t governor);
std::uint32_t memory_clock_mhz(std::uint32_t governor);

struct Thermal {
    double power_w;
    double soc_peak_c;
    double ambient_c;
    std::uint32_t throttle;
};
Thermal thermal(std::uint32_t card, std::uint32_t governor, double t);

void fill_driver_info(native::NativeVersionInfo &out);
void fill_device_info(std::uint32_t card, std::uint32_t fleet_size, native::NativeDeviceInfo &out);
// A card with a device node has that one file for all its cores; otherwise the
// default files of its slot.
void fill_device_files(std::uint32_t card, std::string_view node, native::NativeDeviceFiles &out);
void fill_core_status(std::uint32_t card, double t, native::NativeCoreStatuses &out);
void fill_core_frequency(std::uint32_t governor, native::NativeCoreFrequency &out);
void fill_memory_utilization(std::uint32_t card, double t, native::NativeMemoryUtilization &out);
void fill_pcie_device_info(native::NativePcieDeviceInfo &out);
void fill_pcie_link_info(native::NativePcieLinkInfo &out);
void fill_sriov_info(std::uint32_t card, native::NativeSriovInfo &out);
void fill_root_complex_info(std::uint32_t card, native::NativePcieRootComplexInfo &out);
void fill_switch_info(std::uint32_t card, native::NativePcieSwitchInfo &out);

}  // namespace velmora_sim::model
