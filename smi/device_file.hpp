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
    // Number of cores in first..last inclusive, 0 when first > last. A card has
    // at most as many cores as its core status record holds (128): a longer
    // range is a breach of the native contract, and an internal failure rather
    // than a list of up to 2^32 cores.
    std::uint32_t core_count() const;
    // first..last inclusive, ascending; empty when first > last; never wraps.
    std::vector<std::uint32_t> cores() const;
    const native::NativeDeviceFile &raw() const noexcept { return raw_; }

private:
    native::NativeDeviceFile raw_;
};

inline std::uint32_t DeviceFile::core_count() const {
    if (raw_.start_core > raw_.end_core)
        return 0;
    const std::uint64_t count = std::uint64_t{raw_.end_core} - raw_.start_core + 1;
    if (count > native::kMaxCoreStatuses) [[unlikely]]
        index_out_of_range(native::kMaxCoreStatuses, native::kMaxCoreStatuses);
    return static_cast<std::uint32_t>(count);
}

inline std::vector<std::uint32_t> DeviceFile::cores() const {
    const std::uint32_t count = core_count();
    std::vector<std::uint32_t> out(count);
    for (std::uint32_t i = 0; i < count; ++i)
        out[i] = raw_.start_core + i;
    return out;
}

}  // namespace smi
