// One device file of a card and the inclusive range of cores it reaches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "smi/native.hpp"
#include "smi/text.hpp"

namespace smi {

class DeviceFile {
public:
    explicit DeviceFile(const native::NativeDeviceFile &raw) : raw_(raw) {}

    std::string path() const { return text(raw_.path); }
    std::uint32_t first_core() const noexcept { return raw_.start_core; }
    std::uint32_t last_core() const noexcept { return raw_.end_core; }
    // first..last inclusive, ascending; empty when first > last; never wraps.
    std::vector<std::uint32_t> cores() const;
    const native::NativeDeviceFile &raw() const noexcept { return raw_; }

private:
    native::NativeDeviceFile raw_;
};

inline std::vector<std::uint32_t> DeviceFile::cores() const {
    std::vector<std::uint32_t> out;
    if (raw_.start_core > raw_.end_core)
        return out;
    out.reserve(std::size_t{raw_.end_core} - raw_.start_core + 1);
    for (std::uint64_t c = raw_.start_core; c <= raw_.end_core; ++c)
        out.push_back(static_cast<std::uint32_t>(c));
    return out;
}

}  // namespace smi
