// Operations on the library as a whole: initialisation, the device list, the
// driver version, and enabling or disabling cards by PCI address.
#pragma once

#include <ranges>
#include <string>
#include <vector>

#include "smi/device.hpp"
#include "smi/record_value.hpp"
#include "smi/result.hpp"
#include "smi/text.hpp"
#include "smi/version.hpp"

namespace smi {

// The cards the library lists, in its order: the native handle list, kept
// whole and filled in place, so that listing allocates and copies nothing.
class DeviceList : public RecordValue<native::NativeDeviceHandles> {
public:
    // The cards as a sequence of Device values (a view of this list). A count
    // past the record's array is an internal failure.
    auto devices() const { return values_of<Device>(valid_entries(raw_.count, raw_.handles)); }
    std::size_t size() const { return devices().size(); }
    std::vector<Device> to_vector() const;
};

// The PCI addresses of the disabled cards, in the library's order: the native
// list whole, filled in place.
class DisabledDevices : public RecordValue<native::NativeDisabledDevices> {
public:
    // The addresses as text, each decoded when it is read; a count above 64 is
    // an internal failure.
    auto bdfs() const {
        return valid_entries(raw_.count, raw_.bdfs) |
               std::views::transform([](const char(&slot)[native::kTextLen]) { return text(slot); });
    }
};

Result<void> init();
Result<DeviceList> list_devices();
Result<VersionInfo> driver_info();
// The address is passed on unchanged; one holding a NUL is a Parse error and
// reaches no native call.
Result<void> enable_device(const std::string &bdf);
Result<void> disable_device(const std::string &bdf);
Result<DisabledDevices> list_disabled_devices();

}  // namespace smi
