// Version records: the driver's version and a device's firmware version.
#pragma once

#include <cstdint>
#include <string>

#include "smi/call.hpp"
#include "smi/native.hpp"

namespace smi {

class VersionInfo {
public:
    // A zero record, as call() fills it in place.
    VersionInfo() = default;
    explicit VersionInfo(const native::NativeVersionInfo &raw) : raw_(raw) {}

    std::uint32_t major() const noexcept { return raw_.major; }
    std::uint32_t minor() const noexcept { return raw_.minor; }
    std::uint32_t patch() const noexcept { return raw_.patch; }
    std::string metadata() const;
    std::string prerelease() const;

    // "major.minor.patch(prerelease), metadata"; the parenthesised part only
    // when there is a prerelease text.
    std::string to_string() const;

private:
    friend struct detail::Record;

    native::NativeVersionInfo raw_{};
};

}  // namespace smi
