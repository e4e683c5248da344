// Version records: the driver's version and a device's firmware version.
#pragma once

#include <cstdint>
#include <string>

#include "smi/native.hpp"
#include "smi/record_value.hpp"

namespace smi {

class VersionInfo : public RecordValue<native::NativeVersionInfo> {
public:
    using RecordValue::RecordValue;

    std::uint32_t major() const noexcept { return raw_.major; }
    std::uint32_t minor() const noexcept { return raw_.minor; }
    std::uint32_t patch() const noexcept { return raw_.patch; }
    std::string metadata() const;
    std::string prerelease() const;

    // "major.minor.patch(prerelease), metadata"; the parenthesised part only
    // when there is a prerelease text.
    std::string to_string() const;
};

}  // namespace smi
