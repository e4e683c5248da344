// Library-level operations.
#include "smi/lib.hpp"

#include "smi/call.hpp"
#include "smi/text.hpp"

namespace smi {

using namespace native;
using detail::call;

// Runs the library-wide native functions through call and hands back their Results. Enabling and
// disabling differ only in the native function they give switch_device, which must turn the
// address into a handle before it can act.
Result<void> init() { return call(velmora_smi_init); }

std::vector<Device> DeviceList::to_vector() const {
    // Held in one variable so that begin and end come from the same view.
    const auto listed = devices();
    return std::vector<Device>(listed.begin(), listed.end());
}

Result<DeviceList> list_devices() { return call<DeviceList>(velmora_smi_get_device_handles); }

Result<VersionInfo> driver_info() { return call<VersionInfo>(velmora_smi_get_driver_info); }

namespace {
// Resolves the address, then hands its handle to `action`.
Result<void> switch_device(const std::string &bdf, std::uint32_t (*action)(std::uint32_t)) {
    // A reader of c_str() stops at the first NUL, so "a\0b" would be looked up as "a".
    if (bdf.find('\0') != std::string::npos)
        return SmiError::Parse;
    // A failed lookup skips the action and returns its own error.
    return call<std::uint32_t>(velmora_smi_get_device_handle_by_bdf, bdf.c_str())
        .and_then([action](std::uint32_t handle) { return call(action, handle); });
}
}  // namespace

Result<void> enable_device(const std::string &bdf) { return switch_device(bdf, velmora_smi_enable_device); }

Result<void> disable_device(const std::string &bdf) { return switch_device(bdf, velmora_smi_disable_device); }

Result<DisabledDevices> list_disabled_devices() { return call<DisabledDevices>(velmora_smi_get_disabled_devices); }

}  // namespace smi
