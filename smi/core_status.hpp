// Per-core availability: the CoreStatus enumeration and the core status record.
#pragma once

#include <cstdint>

#include "smi/native.hpp"
#include "smi/record_value.hpp"
#include "smi/text.hpp"
#include "smi/types.hpp"

namespace smi {

enum class CoreStatus : std::uint8_t { Available = 0, Occupied = 1 };

inline constexpr EnumMember kCoreStatusMembers[] = {
    {0, "Available", "CoreStatus.Available", "available"},
    {1, "Occupied", "CoreStatus.Occupied", "occupied"},
};

inline CoreStatus core_status_from_native(std::uint32_t code) {
    return static_cast<CoreStatus>(enum_from_native(kCoreStatusMembers, code, "unknown core status"));
}

class PeStatus : public RecordValue<native::NativePeStatus> {
public:
    using RecordValue::RecordValue;

    std::uint32_t core() const noexcept { return raw_.core; }
    // Internal failure "unknown core status" for a code other than 0 or 1.
    CoreStatus status() const { return core_status_from_native(raw_.status); }
};

class CoreStatuses : public RecordValue<native::NativeCoreStatuses> {
public:
    // The valid entries as values; a count above 128 is an internal failure.
    auto pe_status() const { return values_of<PeStatus>(valid_entries(raw_.count, raw_.pe)); }
};

}  // namespace smi
