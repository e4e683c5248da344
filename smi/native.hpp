// Declarations of libvelmora_smi: its 27 functions and the records they fill.
// Every record is little-endian with natural alignment; the static_asserts at
// the end pin sizes and offsets so that a layout slip fails the build, not a device.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smi::native {

// Describes the binary interface to the native library: array capacities, plain records and the C
// functions that fill them. A caller passes a record's address as the last argument and gets a
// status back, 0 for success. List records put a count before a fixed array, so the count has to
// be checked against the capacity before entries are read. The capacities and text lengths are
// part of the layout: changing one moves the fields behind it and breaks the assertions below.
inline constexpr std::uint32_t kMaxDevices = 64;
inline constexpr std::uint32_t kMaxDeviceFiles = 64;
// Twice the capacity of the other lists. DeviceFile::core_count also uses it as the longest core
// range it accepts.
inline constexpr std::uint32_t kMaxCoreStatuses = 128;
inline constexpr std::uint32_t kMaxPeEntries = 64;
inline constexpr std::uint32_t kMaxMemoryBlocks = 64;
inline constexpr std::uint32_t kMaxBlockCores = 64;
// Full slot size of a text field, any terminator included.
inline constexpr std::size_t kTextLen = 96;
inline constexpr std::size_t kPathLen = 256;

extern "C" {

// Only the first count handles are meaningful; DeviceList cuts the array to that length before
// making Device values.
struct NativeDeviceHandles {
    std::uint32_t count;
    std::uint32_t handles[kMaxDevices];
};

// Holds addresses rather than handles, the same form of text that enable_device takes to bring a
// card back.
struct NativeDisabledDevices {
    std::uint32_t count;
    char bdfs[kMaxDevices][kTextLen];
};

// Used both on its own, for the driver version, and nested in NativeDeviceInfo for the firmware,
// so a change here also moves the end of that record.
struct NativeVersionInfo {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;
    char metadata[kTextLen];
    char prerelease[kTextLen];
};

struct NativeDeviceInfo {
    std::uint32_t index;
    // Kept as a raw integer because the library may report a code the Arch enumeration lacks; the
    // conversion in DeviceInfo::arch deals with that.
    std::uint32_t arch;
    std::uint32_t core_num;
    // The one signed field among these records, so a negative value survives the trip to
    // DeviceInfo::numa_node.
    std::int32_t numa_node;
    char name[kTextLen];
    char serial[kTextLen];
    char uuid[kTextLen];
    char bdf[kTextLen];
    std::uint16_t major;
    std::uint16_t minor;
    NativeVersionInfo firmware_version;
};

struct NativeDeviceFile {
    std::uint32_t start_core;
    // Inclusive: start 0 and end 7 span 8 cores, and equal values span one.
    std::uint32_t end_core;
    char path[kPathLen];
};

struct NativeDeviceFiles {
    std::uint32_t count;
    NativeDeviceFile files[kMaxDeviceFiles];
};

struct NativePeStatus {
    std::uint32_t core;
    std::uint32_t status;
};

struct NativeCoreStatuses {
    std::uint32_t count;
    NativePeStatus pe[kMaxCoreStatuses];
};

// Laid out exactly like NativePeStatus, so the assertions cannot tell the two apart; only the type
// names keep a clock list from being read as a status list.
struct NativePeFrequency {
    std::uint32_t core;
    std::uint32_t frequency;
};

struct NativeCoreFrequency {
    std::uint32_t pe_count;
    NativePeFrequency pe[kMaxPeEntries];
};

struct NativeMemoryFrequency {
    std::uint32_t frequency;
};

struct NativeDeviceTemperature {
    double soc_peak;
    double ambient;
};

// The cores array has its own count, separate from the block count of the enclosing NativeMemory,
// so both need checking when blocks are walked.
struct NativeMemoryBlock {
    std::uint32_t core_count;
    std::uint32_t cores[kMaxBlockCores];
    std::uint64_t total_bytes;
    std::uint64_t in_use_bytes;
};

struct NativeMemory {
    std::uint32_t block_count;
    NativeMemoryBlock blocks[kMaxMemoryBlocks];
};

// Four records of one type in a row, about 70 KiB in total, which matters when one is placed on a
// small thread stack or copied.
struct NativeMemoryUtilization {
    NativeMemory dram;
    NativeMemory dram_shared;
    NativeMemory sram;
    NativeMemory instruction;
};

// Three 16-bit and three 8-bit fields take 9 bytes; alignment to 2 adds one at the end, giving 10.
struct NativePcieDeviceInfo {
    std::uint16_t device_id;
    std::uint16_t vendor_id;
    std::uint16_t subsystem_id;
    std::uint8_t revision_id;
    std::uint8_t class_id;
    std::uint8_t sub_class_id;
};

struct NativePcieLinkInfo {
    std::uint8_t pcie_gen_status;
    std::uint32_t link_width_status;
    double link_speed_status;
    std::uint32_t max_link_width_capability;
    double max_link_speed_capability;
};

struct NativeSriovInfo {
    std::uint32_t sriov_total_vfs;
    std::uint32_t sriov_enabled_vfs;
};

// The fields take 3 bytes and one byte of tail padding makes 4.
struct NativePcieRootComplexInfo {
    std::uint16_t domain;
    std::uint8_t bus;
};

struct NativePcieSwitchInfo {
    std::uint16_t domain;
    std::uint8_t bus;
    std::uint8_t device;
    std::uint8_t function;
};

struct NativePePerformanceCounter {
    // Read as whole seconds by PePerformanceCounter::timestamp, which raises an internal failure
    // for values above the signed 64-bit maximum.
    std::uint64_t timestamp;
    std::uint32_t core;
    // Expected to grow between readings: core_utilization reports 0.0 with a zero window when it
    // has fallen, and 0.0 when it has not moved.
    std::uint64_t cycle_count;
    // Numerator of the utilization: if it grows by 300 while cycle_count grows by 1000, the core
    // was 30 percent busy.
    std::uint64_t task_execution_cycle;
};

struct NativeDevicePerformanceCounter {
    std::uint32_t pe_count;
    NativePePerformanceCounter pe_performance_counters[kMaxPeEntries];
};

// C linkage gives these functions unmangled symbol names without parameter types, so the linker
// cannot notice a signature that disagrees with the library.
std::uint32_t velmora_smi_init(void);
std::uint32_t velmora_smi_get_driver_info(NativeVersionInfo *out);
std::uint32_t velmora_smi_get_device_handles(NativeDeviceHandles *out);
std::uint32_t velmora_smi_get_disabled_devices(NativeDisabledDevices *out);
// The address has no length argument, so it must end in a NUL. The handle written to out is what
// the enable and disable calls take.
std::uint32_t velmora_smi_get_device_handle_by_bdf(const char *bdf, std::uint32_t *out);
std::uint32_t velmora_smi_enable_device(std::uint32_t handle);
std::uint32_t velmora_smi_disable_device(std::uint32_t handle);
std::uint32_t velmora_smi_get_device_info(std::uint32_t handle, NativeDeviceInfo *out);
std::uint32_t velmora_smi_get_device_files(std::uint32_t handle, NativeDeviceFiles *out);
std::uint32_t velmora_smi_get_device_core_status(std::uint32_t handle, NativeCoreStatuses *out);
// The answer arrives as a byte, not a bool, since reading a C++ bool that holds anything but 0 or
// 1 is undefined.
std::uint32_t velmora_smi_get_device_liveness(std::uint32_t handle, std::uint8_t *out);
std::uint32_t velmora_smi_get_core_frequency(std::uint32_t handle, NativeCoreFrequency *out);
std::uint32_t velmora_smi_get_memory_frequency(std::uint32_t handle, NativeMemoryFrequency *out);
std::uint32_t velmora_smi_get_device_power_consumption(std::uint32_t handle, double *out);
std::uint32_t velmora_smi_get_device_temperature(std::uint32_t handle, NativeDeviceTemperature *out);
std::uint32_t velmora_smi_get_throttle_reason(std::uint32_t handle, std::uint32_t *out);
std::uint32_t velmora_smi_get_governor_profile(std::uint32_t handle, std::uint32_t *out);
// Takes the profile by value as a plain integer, while the matching getter writes through a
// pointer.
std::uint32_t velmora_smi_set_governor_profile(std::uint32_t handle, std::uint32_t profile);
std::uint32_t velmora_smi_get_memory_utilization(std::uint32_t handle, NativeMemoryUtilization *out);
std::uint32_t velmora_smi_get_pcie_device_info(std::uint32_t handle, NativePcieDeviceInfo *out);
std::uint32_t velmora_smi_get_pcie_link_info(std::uint32_t handle, NativePcieLinkInfo *out);
std::uint32_t velmora_smi_get_sriov_info(std::uint32_t handle, NativeSriovInfo *out);
std::uint32_t velmora_smi_get_pcie_root_complex_info(std::uint32_t handle, NativePcieRootComplexInfo *out);
// Having no switch is reported through the field values, which is_absent_switch recognises.
std::uint32_t velmora_smi_get_pcie_switch_info(std::uint32_t handle, NativePcieSwitchInfo *out);
// Both cards are plain 32-bit handles, so swapping handle and target compiles without a warning.
std::uint32_t velmora_smi_get_p2p_accessible(std::uint32_t handle, std::uint32_t target, std::uint8_t *out);
std::uint32_t velmora_smi_get_device_to_device_link_type(std::uint32_t handle, std::uint32_t target,
                                                         std::uint32_t *out);
std::uint32_t velmora_smi_get_device_performance_counter(std::uint32_t handle, NativeDevicePerformanceCounter *out);

}  // extern "C"

// Layout pins: the size of every record and the offset of every one of its
// fields, as the vendor's ABI has them, so that swapped or resized fields fail
// the build.
static_assert(sizeof(NativeDeviceHandles) == 260 && offsetof(NativeDeviceHandles, count) == 0 &&
              offsetof(NativeDeviceHandles, handles) == 4);
// 4 + 64 * 96 = 6148; char arrays need no alignment, so no padding appears.
static_assert(sizeof(NativeDisabledDevices) == 6148 && offsetof(NativeDisabledDevices, count) == 0 &&
              offsetof(NativeDisabledDevices, bdfs) == 4);
// Three integers take 12 bytes, and each text slot adds 96: 12, 108, 204.
static_assert(sizeof(NativeVersionInfo) == 204 && offsetof(NativeVersionInfo, major) == 0 &&
              offsetof(NativeVersionInfo, minor) == 4 && offsetof(NativeVersionInfo, patch) == 8 &&
              offsetof(NativeVersionInfo, metadata) == 12 && offsetof(NativeVersionInfo, prerelease) == 108);
// Four integers reach 16, four text slots reach 400 and two 16-bit fields reach 404. That is
// already a multiple of 4, so the nested version follows without a gap and ends at 608.
static_assert(sizeof(NativeDeviceInfo) == 608 && offsetof(NativeDeviceInfo, index) == 0 &&
              offsetof(NativeDeviceInfo, arch) == 4 && offsetof(NativeDeviceInfo, core_num) == 8 &&
              offsetof(NativeDeviceInfo, numa_node) == 12 && offsetof(NativeDeviceInfo, name) == 16 &&
              offsetof(NativeDeviceInfo, serial) == 112 && offsetof(NativeDeviceInfo, uuid) == 208 &&
              offsetof(NativeDeviceInfo, bdf) == 304 && offsetof(NativeDeviceInfo, major) == 400 &&
              offsetof(NativeDeviceInfo, minor) == 402 && offsetof(NativeDeviceInfo, firmware_version) == 404);
static_assert(sizeof(NativeDeviceFile) == 264 && offsetof(NativeDeviceFile, start_core) == 0 &&
              offsetof(NativeDeviceFile, end_core) == 4 && offsetof(NativeDeviceFile, path) == 8);
// 4 + 64 * 264 = 16900, where 264 is two integers and a 256-byte path.
static_assert(sizeof(NativeDeviceFiles) == 16900 && offsetof(NativeDeviceFiles, count) == 0 &&
              offsetof(NativeDeviceFiles, files) == 4);
static_assert(sizeof(NativePeStatus) == 8 && offsetof(NativePeStatus, core) == 0 &&
              offsetof(NativePeStatus, status) == 4);
static_assert(sizeof(NativeCoreStatuses) == 1028 && offsetof(NativeCoreStatuses, count) == 0 &&
              offsetof(NativeCoreStatuses, pe) == 4);
static_assert(sizeof(NativePeFrequency) == 8 && offsetof(NativePeFrequency, core) == 0 &&
              offsetof(NativePeFrequency, frequency) == 4);
static_assert(sizeof(NativeCoreFrequency) == 516 && offsetof(NativeCoreFrequency, pe_count) == 0 &&
              offsetof(NativeCoreFrequency, pe) == 4);
static_assert(sizeof(NativeMemoryFrequency) == 4 && offsetof(NativeMemoryFrequency, frequency) == 0);
static_assert(sizeof(NativeDeviceTemperature) == 16 && offsetof(NativeDeviceTemperature, soc_peak) == 0 &&
              offsetof(NativeDeviceTemperature, ambient) == 8);
// The count and 64 cores end at 260; the 64-bit totals need a multiple of 8, so 4 bytes of padding
// put the first at 264.
static_assert(sizeof(NativeMemoryBlock) == 280 && offsetof(NativeMemoryBlock, core_count) == 0 &&
              offsetof(NativeMemoryBlock, cores) == 4 && offsetof(NativeMemoryBlock, total_bytes) == 264 &&
              offsetof(NativeMemoryBlock, in_use_bytes) == 272);
// The blocks contain 64-bit fields, so the array starts at 8 rather than 4: 8 + 64 * 280 = 17928.
static_assert(sizeof(NativeMemory) == 17928 && offsetof(NativeMemory, block_count) == 0 &&
              offsetof(NativeMemory, blocks) == 8);
// The members share one type, so swapping two leaves the size unchanged and only the offsets,
// multiples of 17928, reveal it.
static_assert(sizeof(NativeMemoryUtilization) == 71712 && offsetof(NativeMemoryUtilization, dram) == 0 &&
              offsetof(NativeMemoryUtilization, dram_shared) == 17928 &&
              offsetof(NativeMemoryUtilization, sram) == 35856 &&
              offsetof(NativeMemoryUtilization, instruction) == 53784);
static_assert(sizeof(NativePcieDeviceInfo) == 10 && offsetof(NativePcieDeviceInfo, device_id) == 0 &&
              offsetof(NativePcieDeviceInfo, vendor_id) == 2 && offsetof(NativePcieDeviceInfo, subsystem_id) == 4 &&
              offsetof(NativePcieDeviceInfo, revision_id) == 6 && offsetof(NativePcieDeviceInfo, class_id) == 7 &&
              offsetof(NativePcieDeviceInfo, sub_class_id) == 8);
// Padding appears twice: 3 bytes after the 8-bit generation, and 4 after the maximum width so that
// the last double starts at 24.
static_assert(sizeof(NativePcieLinkInfo) == 32 && offsetof(NativePcieLinkInfo, pcie_gen_status) == 0 &&
              offsetof(NativePcieLinkInfo, link_width_status) == 4 &&
              offsetof(NativePcieLinkInfo, link_speed_status) == 8 &&
              offsetof(NativePcieLinkInfo, max_link_width_capability) == 16 &&
              offsetof(NativePcieLinkInfo, max_link_speed_capability) == 24);
static_assert(sizeof(NativeSriovInfo) == 8 && offsetof(NativeSriovInfo, sriov_total_vfs) == 0 &&
              offsetof(NativeSriovInfo, sriov_enabled_vfs) == 4);
static_assert(sizeof(NativePcieRootComplexInfo) == 4 && offsetof(NativePcieRootComplexInfo, domain) == 0 &&
              offsetof(NativePcieRootComplexInfo, bus) == 2);
static_assert(sizeof(NativePcieSwitchInfo) == 6 && offsetof(NativePcieSwitchInfo, domain) == 0 &&
              offsetof(NativePcieSwitchInfo, bus) == 2 && offsetof(NativePcieSwitchInfo, device) == 3 &&
              offsetof(NativePcieSwitchInfo, function) == 4);
// The 32-bit core ends at 12, and 4 bytes of padding bring cycle_count to 16.
static_assert(sizeof(NativePePerformanceCounter) == 32 && offsetof(NativePePerformanceCounter, timestamp) == 0 &&
              offsetof(NativePePerformanceCounter, core) == 8 &&
              offsetof(NativePePerformanceCounter, cycle_count) == 16 &&
              offsetof(NativePePerformanceCounter, task_execution_cycle) == 24);
// Entries are aligned to 8, so the array starts there: 8 + 64 * 32 = 2056.
static_assert(sizeof(NativeDevicePerformanceCounter) == 2056 &&
              offsetof(NativeDevicePerformanceCounter, pe_count) == 0 &&
              offsetof(NativeDevicePerformanceCounter, pe_performance_counters) == 8);

}  // namespace smi::native
