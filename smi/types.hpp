// The enumerations shared by several queries (architecture, governor profile,
// link type) and their native codes. Each is one table that conversions and
// the Python classes walk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "smi/error.hpp"

namespace smi {

struct EnumMember {
    std::uint8_t value;
    std::string_view name;
    std::string_view repr;
    std::string_view str;
};

enum class Arch : std::uint8_t { Zarvik = 0, Tesk = 1, TeskMax = 2, TeskS = 3, TeskPlus = 4 };
enum class GovernorProfile : std::uint8_t { Performance = 0, PowerSave = 1 };
enum class LinkType : std::uint8_t { Unknown = 0, Interconnect = 10, Cpu = 20, Bridge = 30, Noc = 70 };

inline constexpr EnumMember kArchMembers[] = {
    {0, "Zarvik", "Arch.Zarvik", "zarvik"},     {1, "Tesk", "Arch.Tesk", "tesk"},
    {2, "TeskMax", "Arch.TeskMax", "tesk_max"}, {3, "TeskS", "Arch.TeskS", "tesk_s"},
    {4, "TeskPlus", "Arch.TeskPlus", "tesk+"},
};

inline constexpr EnumMember kGovernorProfileMembers[] = {
    {0, "Performance", "GovernorProfile.Performance", "Performance"},
    {1, "PowerSave", "GovernorProfile.PowerSave", "PowerSave"},
};

inline constexpr EnumMember kLinkTypeMembers[] = {
    {0, "Unknown", "LinkType.Unknown", "Unknown"},
    {10, "Interconnect", "LinkType.Interconnect", "Interconnect"},
    {20, "Cpu", "LinkType.Cpu", "Cpu"},
    {30, "Bridge", "LinkType.Bridge", "Bridge"},
    {70, "Noc", "LinkType.Noc", "Noc"},
};

// The member of `members` whose native code is `code`; an unknown code is an
// internal failure with `unknown_message`.
std::uint8_t enum_from_native(std::span<const EnumMember> members, std::uint32_t code,
                              std::string_view unknown_message);

// The table entry for a member's value; callers hold only values from the table.
const EnumMember &enum_member(std::span<const EnumMember> members, std::uint8_t value);

inline Arch arch_from_native(std::uint32_t code) {
    return static_cast<Arch>(enum_from_native(kArchMembers, code, "unknown arch"));
}

inline LinkType link_type_from_native(std::uint32_t code) {
    return static_cast<LinkType>(enum_from_native(kLinkTypeMembers, code, "unknown linktype"));
}

// Lenient: only 1 reads as PowerSave, every other code as Performance.
constexpr GovernorProfile governor_profile_from_native(std::uint32_t code) noexcept {
    return code == 1 ? GovernorProfile::PowerSave : GovernorProfile::Performance;
}

constexpr std::uint32_t to_native(GovernorProfile profile) noexcept { return static_cast<std::uint32_t>(profile); }

}  // namespace smi
