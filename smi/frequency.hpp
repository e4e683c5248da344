// Clock readings: per-PE core clocks and the memory clock, in MHz.
#pragma once

#include <cstdint>

#include "smi/native.hpp"
#include "smi/record_value.hpp"
#include "smi/text.hpp"

namespace smi {

class PeFrequency : public RecordValue<native::NativePeFrequency> {
public:
    using RecordValue::RecordValue;
    std::uint32_t core() const noexcept { return raw_.core; }
    std::uint32_t frequency() const noexcept { return raw_.frequency; }
};

class CoreFrequency : public RecordValue<native::NativeCoreFrequency> {
public:
    // The valid entries as values, in the library's order; a count above 64 is
    // an internal failure.
    auto pe_frequency() const { return values_of<PeFrequency>(valid_entries(raw_.pe_count, raw_.pe)); }
};

class MemoryFrequency : public RecordValue<native::NativeMemoryFrequency> {
public:
    std::uint32_t frequency() const noexcept { return raw_.frequency; }
};

}  // namespace smi
