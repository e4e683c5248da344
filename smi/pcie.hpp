// Where a card sits on the PCI Express fabric.
#pragma once

#include <optional>

#include "smi/native.hpp"

namespace smi {

using PcieDeviceInfo = native::NativePcieDeviceInfo;
using PcieLinkInfo = native::NativePcieLinkInfo;
using SriovInfo = native::NativeSriovInfo;
using PcieRootComplexInfo = native::NativePcieRootComplexInfo;
using PcieSwitchInfo = native::NativePcieSwitchInfo;

struct PcieInfo {
    PcieDeviceInfo device_info;
    PcieLinkInfo link_info;
    SriovInfo sriov_info;
    PcieRootComplexInfo root_complex_info;
    std::optional<PcieSwitchInfo> switch_info;  // absent when the library reports no switch
};

// The library reports "no switch" as domain 0xFFFF with bus, device and
// function all 0xFF; every other combination is a present switch.
constexpr bool is_absent_switch(const PcieSwitchInfo &s) noexcept {
    return s.domain == 0xFFFF && s.bus == 0xFF && s.device == 0xFF && s.function == 0xFF;
}

}  // namespace smi
