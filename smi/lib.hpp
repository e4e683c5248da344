// Operations on the library as a whole: initialisation, the device list, the
// driver version, and enabling or disabling cards by PCI address.
#pragma once

#include <string>
#include <vector>

#include "smi/device.hpp"
#include "smi/result.hpp"
#include "smi/version.hpp"

namespace smi {

Result<void> init();
Result<std::vector<Device>> list_devices();
Result<VersionInfo> driver_info();
// The address is passed on unchanged; one holding a NUL is a Parse error and
// reaches no native call.
Result<void> enable_device(const std::string &bdf);
Result<void> disable_device(const std::string &bdf);
Result<std::vector<std::string>> list_disabled_devices();

}  // namespace smi
