// The native functions of the stand-in by number: their names, output sizes and
// whether they are called on a device handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "smi/native.hpp"

namespace velmora_sim {

// Ties each native function's number to its name, output size and way of being called. An
// enumerator's value is its row in kFnTraits, so traits() is a plain array index, and fn_from_name
// goes the other way by scanning the names and casting the row number back. Everything is
// constexpr except the name lookups, which lets templates choose code by function at compile time.
// A new function needs an enumerator, a row at the same position and a higher kFnCount.
enum class Fn : std::uint32_t {
    Init,
    GetDriverInfo,
    GetDeviceHandles,
    GetDisabledDevices,
    GetDeviceHandleByBdf,
    EnableDevice,
    DisableDevice,
    GetDeviceInfo,
    GetDeviceFiles,
    GetDeviceCoreStatus,
    GetDeviceLiveness,
    GetCoreFrequency,
    GetMemoryFrequency,
    GetDevicePowerConsumption,
    GetDeviceTemperature,
    GetThrottleReason,
    GetGovernorProfile,
    SetGovernorProfile,
    GetMemoryUtilization,
    GetPcieDeviceInfo,
    GetPcieLinkInfo,
    GetSriovInfo,
    GetPcieRootComplexInfo,
    GetPcieSwitchInfo,
    GetP2pAccessible,
    GetDeviceToDeviceLinkType,
    GetDevicePerformanceCounter,
};

// Must be the last enumerator plus one: GetDevicePerformanceCounter is 26. With too few rows the
// table still compiles and ends in rows with no name; with too many it does not compile.
inline constexpr std::size_t kFnCount = 27;

// The names view string literals, so a row owns no memory and stays valid for the whole run.
struct FnTraits {
    std::string_view name;
    std::uint32_t output_size;  // 0: the function has no output
    // Decides whether a call is logged with its handle. False for the lookup by PCI address, which
    // returns a handle but takes none.
    bool takes_handle;
};

namespace native = smi::native;

// Rows follow the order of Fn: GetDeviceLiveness is 10, and row 10 gives its one-byte output.
// Swapping two rows would give both functions the wrong name and size.
inline constexpr FnTraits kFnTraits[kFnCount] = {
    {"velmora_smi_init", 0, false},
    {"velmora_smi_get_driver_info", sizeof(native::NativeVersionInfo), false},
    {"velmora_smi_get_device_handles", sizeof(native::NativeDeviceHandles), false},
    {"velmora_smi_get_disabled_devices", sizeof(native::NativeDisabledDevices), false},
    {"velmora_smi_get_device_handle_by_bdf", sizeof(std::uint32_t), false},
    {"velmora_smi_enable_device", 0, true},
    {"velmora_smi_disable_device", 0, true},
    {"velmora_smi_get_device_info", sizeof(native::NativeDeviceInfo), true},
    {"velmora_smi_get_device_files", sizeof(native::NativeDeviceFiles), true},
    {"velmora_smi_get_device_core_status", sizeof(native::NativeCoreStatuses), true},
    {"velmora_smi_get_device_liveness", sizeof(std::uint8_t), true},
    {"velmora_smi_get_core_frequency", sizeof(native::NativeCoreFrequency), true},
    {"velmora_smi_get_memory_frequency", sizeof(native::NativeMemoryFrequency), true},
    {"velmora_smi_get_device_power_consumption", sizeof(double), true},
    {"velmora_smi_get_device_temperature", sizeof(native::NativeDeviceTemperature), true},
    {"velmora_smi_get_throttle_reason", sizeof(std::uint32_t), true},
    {"velmora_smi_get_governor_profile", sizeof(std::uint32_t), true},
    {"velmora_smi_set_governor_profile", 0, true},
    {"velmora_smi_get_memory_utilization", sizeof(native::NativeMemoryUtilization), true},
    {"velmora_smi_get_pcie_device_info", sizeof(native::NativePcieDeviceInfo), true},
    {"velmora_smi_get_pcie_link_info", sizeof(native::NativePcieLinkInfo), true},
    {"velmora_smi_get_sriov_info", sizeof(native::NativeSriovInfo), true},
    {"velmora_smi_get_pcie_root_complex_info", sizeof(native::NativePcieRootComplexInfo), true},
    {"velmora_smi_get_pcie_switch_info", sizeof(native::NativePcieSwitchInfo), true},
    {"velmora_smi_get_p2p_accessible", sizeof(std::uint8_t), true},
    {"velmora_smi_get_device_to_device_link_type", sizeof(std::uint32_t), true},
    {"velmora_smi_get_device_performance_counter", sizeof(native::NativeDevicePerformanceCounter), true},
};

constexpr std::size_t index_of(Fn fn) { return static_cast<std::size_t>(fn); }

// There is no range check, so `fn` must be a declared enumerator.
constexpr const FnTraits &traits(Fn fn) { return kFnTraits[index_of(fn)]; }

// The function named `name`, or false when no native function has that name
// (a name with a NUL byte inside is none of them).
inline bool fn_from_name(std::string_view name, Fn &fn) {
    for (std::size_t i = 0; i < kFnCount; ++i) {
        // Compares length as well as characters, so a prefix does not match. `fn` is left
        // unchanged when nothing matches.
        if (kFnTraits[i].name == name) {
            fn = static_cast<Fn>(i);
            return true;
        }
    }
    return false;
}

// The same for a C string from a caller of the controls; false for NULL.
inline bool fn_from_name(const char *name, Fn &fn) {
    // The null test comes first because a string_view cannot be built from a null pointer. The
    // explicit conversion selects the other overload; passing `name` itself would call this one
    // again.
    return name != nullptr && fn_from_name(std::string_view(name), fn);
}

// Native status codes the stand-in produces.
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidArgument = 1;
inline constexpr std::uint32_t kNullPointer = 2;
inline constexpr std::uint32_t kDeviceNotFound = 4;
inline constexpr std::uint32_t kUninitialized = 15;

}  // namespace velmora_sim
