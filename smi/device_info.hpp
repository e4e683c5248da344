// A device's identity record, kept verbatim and converted field by field.
#pragma once

#include <cstdint>
#include <string>

#include "smi/native.hpp"
#include "smi/record_value.hpp"
#include "smi/text.hpp"
#include "smi/types.hpp"
#include "smi/version.hpp"

namespace smi {

class DeviceInfo : public RecordValue<native::NativeDeviceInfo> {
public:
    std::uint32_t index() const noexcept { return raw_.index; }
    // Internal failure "unknown arch" for a code the enumeration lacks.
    Arch arch() const { return arch_from_native(raw_.arch); }
    std::uint32_t core_num() const noexcept { return raw_.core_num; }
    std::int32_t numa_node() const noexcept { return raw_.numa_node; }
    std::string name() const { return text(raw_.name); }
    std::string serial() const { return text(raw_.serial); }
    std::string uuid() const { return text(raw_.uuid); }
    std::string bdf() const { return text(raw_.bdf); }
    std::uint16_t major() const noexcept { return raw_.major; }
    std::uint16_t minor() const noexcept { return raw_.minor; }
    VersionInfo firmware_version() const { return VersionInfo(raw_.firmware_version); }
};

}  // namespace smi
