// Clock readings: per-PE core clocks and the memory clock, in MHz.
#pragma once

#include <cstdint>

#include "smi/call.hpp"
#include "smi/native.hpp"
#include "smi/text.hpp"

namespace smi {

class PeFrequency {
public:
    explicit PeFrequency(const native::NativePeFrequency &raw) : raw_(raw) {}
    std::uint32_t core() const noexcept { return raw_.core; }
    std::uint32_t frequency() const noexcept { return raw_.frequency; }

private:
    native::NativePeFrequency raw_;
};

class CoreFrequency {
public:
    // A zero record, as call() fills it in place.
    CoreFrequency() = default;

    // The valid entries as values, in the library's order; a count above 64 is
    // an internal failure.
    auto pe_frequency() const { return values_of<PeFrequency>(valid_entries(raw_.pe_count, raw_.pe)); }

private:
    friend struct detail::Record;

    native::NativeCoreFrequency raw_{};
};

class MemoryFrequency {
public:
    // A zero record, as call() fills it in place.
    MemoryFrequency() = default;

    std::uint32_t frequency() const noexcept { return raw_.frequency; }

private:
    friend struct detail::Record;

    native::NativeMemoryFrequency raw_{};
};

}  // namespace smi
