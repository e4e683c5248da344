// Where a card sits on the PCI Express fabric.
#pragma once

#include <cstdint>

#include "smi/native.hpp"
#include "smi/record_value.hpp"

namespace smi {

// Gives typed read access to the PCI Express records of a card, returning each field as the
// library wrote it, with no unit or range conversion. PcieInfo gathers the five records; Device
// fills them as a friend, and readers get const access only. The switch is the one optional part:
// its absence is encoded in the record's own values, and switch_info turns that into a null
// pointer.
class PcieDeviceInfo : public RecordValue<native::NativePcieDeviceInfo> {
public:
    std::uint16_t device_id() const noexcept { return raw_.device_id; }
    std::uint16_t vendor_id() const noexcept { return raw_.vendor_id; }
    std::uint16_t subsystem_id() const noexcept { return raw_.subsystem_id; }
    // An 8-bit integer is a character type to iostreams, so cast it before printing it as a
    // number.
    std::uint8_t revision_id() const noexcept { return raw_.revision_id; }
    std::uint8_t class_id() const noexcept { return raw_.class_id; }
    std::uint8_t sub_class_id() const noexcept { return raw_.sub_class_id; }
};

class PcieLinkInfo : public RecordValue<native::NativePcieLinkInfo> {
public:
    std::uint8_t pcie_gen_status() const noexcept { return raw_.pcie_gen_status; }
    std::uint32_t link_width_status() const noexcept { return raw_.link_width_status; }
    double link_speed_status() const noexcept { return raw_.link_speed_status; }
    std::uint32_t max_link_width_capability() const noexcept { return raw_.max_link_width_capability; }
    double max_link_speed_capability() const noexcept { return raw_.max_link_speed_capability; }
};

class SriovInfo : public RecordValue<native::NativeSriovInfo> {
public:
    std::uint32_t sriov_total_vfs() const noexcept { return raw_.sriov_total_vfs; }
    std::uint32_t sriov_enabled_vfs() const noexcept { return raw_.sriov_enabled_vfs; }
};

class PcieRootComplexInfo : public RecordValue<native::NativePcieRootComplexInfo> {
public:
    std::uint16_t domain() const noexcept { return raw_.domain; }
    std::uint8_t bus() const noexcept { return raw_.bus; }
};

class PcieSwitchInfo : public RecordValue<native::NativePcieSwitchInfo> {
public:
    std::uint16_t domain() const noexcept { return raw_.domain; }
    std::uint8_t bus() const noexcept { return raw_.bus; }
    std::uint8_t device() const noexcept { return raw_.device; }
    std::uint8_t function() const noexcept { return raw_.function; }
};

// The library reports "no switch" as domain 0xFFFF with bus, device and
// function all 0xFF; every other combination is a present switch.
inline bool is_absent_switch(const PcieSwitchInfo &s) noexcept {
    // All four must match: domain 0xFFFF with bus 0 is still a present switch. The fields are
    // unsigned, so 0xFF compares as 255.
    return s.domain() == 0xFFFF && s.bus() == 0xFF && s.device() == 0xFF && s.function() == 0xFF;
}

// The five records of Device::pcie_info, each filled in place by its own call.
class PcieInfo {
public:
    // This and the accessors below refer into the object, so a result must not outlive its
    // PcieInfo.
    const PcieDeviceInfo &device_info() const noexcept { return device_info_; }
    const PcieLinkInfo &link_info() const noexcept { return link_info_; }
    const SriovInfo &sriov_info() const noexcept { return sriov_info_; }
    const PcieRootComplexInfo &root_complex_info() const noexcept { return root_complex_info_; }
    // The switch record; null when the library reports no switch.
    const PcieSwitchInfo *switch_info() const noexcept {
        // Decided from the stored values on every call, so no separate flag can disagree with the
        // record.
        return is_absent_switch(switch_info_) ? nullptr : &switch_info_;
    }

private:
    // The members are private and have no setters, which leaves Device to write them.
    friend class Device;

    PcieDeviceInfo device_info_;
    PcieLinkInfo link_info_;
    SriovInfo sriov_info_;
    PcieRootComplexInfo root_complex_info_;
    // Holds the "no switch" values when there is none, so read it through switch_info.
    PcieSwitchInfo switch_info_;
};

}  // namespace smi
