// The Python classes Arch, GovernorProfile and LinkType.
#include "py/binding/args.hpp"
#include "py/binding/enum.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
constexpr char kArchName[] = "builtins.Arch";
constexpr char kArchDoc[] = "Represents a architecture type of device";
constexpr char kGovernorProfileName[] = "builtins.GovernorProfile";
constexpr char kGovernorProfileDoc[] = "Represents a governor profile of device";
constexpr char kLinkTypeName[] = "builtins.LinkType";
constexpr char kLinkTypeDoc[] = "Represents a device link type";

using ArchPy = EnumClass<smi::kArchMembers, kArchName, kArchDoc>;
using GovernorProfilePy = EnumClass<smi::kGovernorProfileMembers, kGovernorProfileName, kGovernorProfileDoc>;
using LinkTypePy = EnumClass<smi::kLinkTypeMembers, kLinkTypeName, kLinkTypeDoc>;
}  // namespace

Ref make_arch(smi::Arch value) { return ArchPy::make(static_cast<std::uint8_t>(value)); }
Ref make_governor_profile(smi::GovernorProfile value) {
    return GovernorProfilePy::make(static_cast<std::uint8_t>(value));
}
Ref make_link_type(smi::LinkType value) { return LinkTypePy::make(static_cast<std::uint8_t>(value)); }

std::optional<smi::GovernorProfile> governor_profile_argument(PyObject *object, const char *argument) {
    if (!GovernorProfilePy::is_instance(object)) {
        if (!PyErr_Occurred())
            raise_conversion_error(argument, object, "GovernorProfile");
        return std::nullopt;
    }
    return static_cast<smi::GovernorProfile>(unbox<std::uint8_t>(object));
}

}  // namespace py
