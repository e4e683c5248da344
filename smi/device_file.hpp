// The device files of a card, each with the inclusive range of cores it reaches.
#pragma once

#include <cstdint>
#include <ranges>
#include <string>

#include "smi/native.hpp"
#include "smi/record_value.hpp"
#include "smi/text.hpp"

namespace smi {

class DeviceFile : public RecordValue<native::NativeDeviceFile> {
public:
    using RecordValue::RecordValue;

    std::string path() const { return text(raw_.path); }
    std::uint32_t first_core() const noexcept { return raw_.start_core; }
    std::uint32_t last_core() const noexcept { return raw_.end_core; }
    // Number of cores in first..last inclusive, 0 when first > last. A card has
    // at most as many cores as its core status record holds (128): a longer
    // range is a breach of the native contract, and an internal failure rather
    // than a list of up to 2^32 cores.
    std::uint32_t core_count() const;
    // first..last inclusive, ascending; empty when first > last; never wraps.
    auto cores() const {
        return std::views::iota(std::uint32_t{0}, core_count()) |
               std::views::transform([first = raw_.start_core](std::uint32_t i) { return first + i; });
    }
};

inline std::uint32_t DeviceFile::core_count() const {
    if (raw_.start_core > raw_.end_core)
        return 0;
    const std::uint64_t count = std::uint64_t{raw_.end_core} - raw_.start_core + 1;
    if (count > native::kMaxCoreStatuses) [[unlikely]]
        index_out_of_range(native::kMaxCoreStatuses, native::kMaxCoreStatuses);
    return static_cast<std::uint32_t>(count);
}

// The device files of a card, in the library's order: the native list whole,
// filled in place.
class DeviceFiles : public RecordValue<native::NativeDeviceFiles> {
public:
    // The valid entries as values; a count above 64 is an internal failure.
    auto files() const { return values_of<DeviceFile>(valid_entries(raw_.count, raw_.files)); }
};

}  // namespace smi
