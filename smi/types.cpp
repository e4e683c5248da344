// Table lookups behind the enumeration conversions.
#include "smi/types.hpp"

namespace smi {

// Both lookups scan the table in order and end in internal_failure on a miss. Codes are compared
// at full 32-bit width, so 256 fails instead of wrapping to member 0.
std::uint8_t enum_from_native(std::span<const EnumMember> members, std::uint32_t code,
                              std::string_view unknown_message) {
    for (const EnumMember &m : members)
        if (m.value == code)
            return m.value;
    internal_failure(unknown_message);
}

const EnumMember &enum_member(std::span<const EnumMember> members, std::uint8_t value) {
    for (const EnumMember &m : members)
        if (m.value == value)
            return m;
    internal_failure("enumeration value outside its table");
}

}  // namespace smi
