// The Python classes Arch, GovernorProfile and LinkType.
#include "py/binding/args.hpp"
#include "py/binding/enum.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
EnumClass<smi::kArchMembers> arch_class("builtins.Arch", "Represents a architecture type of device");
EnumClass<smi::kGovernorProfileMembers> governor_profile_class("builtins.GovernorProfile",
                                                               "Represents a governor profile of device");
EnumClass<smi::kLinkTypeMembers> link_type_class("builtins.LinkType", "Represents a device link type");
}  // namespace

// Other files reach these classes through PythonClass references, while the typed objects stay
// private here, so make() and value() are used through the functions below.
PythonClass &kArchClass = arch_class;
PythonClass &kGovernorProfileClass = governor_profile_class;
PythonClass &kLinkTypeClass = link_type_class;

// The enumerator's number is what identifies the member to make().
Ref make_arch(smi::Arch value) { return arch_class.make(static_cast<std::uint8_t>(value)); }
Ref make_governor_profile(smi::GovernorProfile value) {
    return governor_profile_class.make(static_cast<std::uint8_t>(value));
}
Ref make_link_type(smi::LinkType value) { return link_type_class.make(static_cast<std::uint8_t>(value)); }

// Returns nullopt with a Python exception set, so a caller must stop and pass the failure on.
std::optional<smi::GovernorProfile> governor_profile_argument(PyObject *object, const char *argument) {
    if (!governor_profile_class.is_instance(object)) {
        // A failed is_instance() may already have raised; that exception is kept rather than
        // replaced by the conversion error.
        if (!PyErr_Occurred())
            raise_conversion_error(argument, object, "GovernorProfile");
        return std::nullopt;
    }
    // value() is reached only once the instance check has passed.
    return static_cast<smi::GovernorProfile>(governor_profile_class.value(object));
}

}  // namespace py
