// The three benchmark calls as plain C++, for the pybind11 and nanobind peers
// to bind the way C++ libraries usually are: by function pointer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "smi/native.hpp"

namespace peer {

using namespace smi::native;

struct Handle {
    std::uint32_t value;
};

struct DeviceTemperature {
    NativeDeviceTemperature raw;

    double soc_peak() const { return raw.soc_peak; }
    double ambient() const { return raw.ambient; }
};

// Turns any nonzero status into an exception, so the callers below read an output record only
// after a call that returned 0.
inline void check(std::uint32_t status) {
    if (status != 0)
        throw std::runtime_error("libvelmora_smi status " + std::to_string(status));
}

inline bool liveness(const Handle &handle) {
    std::uint8_t out = 0;
    check(velmora_smi_get_device_liveness(handle.value, &out));
    // Only bit 0 decides: a byte of 1 or 3 gives true, 2 gives false.
    return (out & 1) != 0;
}

inline DeviceTemperature device_temperature(const Handle &handle) {
    DeviceTemperature result{};
    check(velmora_smi_get_device_temperature(handle.value, &result.raw));
    return result;
}

inline std::vector<Handle> list_devices() {
    NativeDeviceHandles raw{};
    check(velmora_smi_get_device_handles(&raw));
    // The count comes from the library and bounds the loop over raw.handles below, so it is
    // checked before use; a count equal to kMaxDevices still passes, and a count of 0 gives an
    // empty vector.
    if (raw.count > kMaxDevices)
        throw std::runtime_error("handle count past the record's capacity");
    std::vector<Handle> devices;
    devices.reserve(raw.count);
    for (std::uint32_t i = 0; i < raw.count; ++i)
        devices.push_back(Handle{raw.handles[i]});
    return devices;
}

}  // namespace peer
