// Library-level operations.
#include "smi/lib.hpp"

#include "smi/call.hpp"
#include "smi/text.hpp"

namespace smi {

using namespace native;
using detail::call_native;

Result<void> init() { return call_native(velmora_smi_init()); }

Result<std::vector<Device>> list_devices() {
    NativeDeviceHandles raw{};
    if (auto error = check(velmora_smi_get_device_handles(&raw)))
        return *error;
    // One allocation of the right size.
    const auto handles = valid_entries(raw.count, raw.handles);
    return std::vector<Device>(handles.begin(), handles.end());
}

Result<VersionInfo> driver_info() {
    NativeVersionInfo raw{};
    if (auto error = check(velmora_smi_get_driver_info(&raw)))
        return *error;
    return VersionInfo(raw);
}

namespace {
Result<void> switch_device(const std::string &bdf, std::uint32_t (*action)(std::uint32_t)) {
    if (bdf.find('\0') != std::string::npos)
        return SmiError::Parse;
    std::uint32_t handle = 0;
    if (auto error = check(velmora_smi_get_device_handle_by_bdf(bdf.c_str(), &handle)))
        return *error;
    return call_native(action(handle));
}
}  // namespace

Result<void> enable_device(const std::string &bdf) { return switch_device(bdf, velmora_smi_enable_device); }

Result<void> disable_device(const std::string &bdf) { return switch_device(bdf, velmora_smi_disable_device); }

Result<std::vector<std::string>> list_disabled_devices() {
    NativeDisabledDevices raw{};
    if (auto error = check(velmora_smi_get_disabled_devices(&raw)))
        return *error;
    std::vector<std::string> out;
    for (const auto &slot : valid_entries(raw.count, raw.bdfs))
        out.push_back(text(slot));
    return out;
}

}  // namespace smi
