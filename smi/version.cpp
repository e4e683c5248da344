// Text accessors and the text form of VersionInfo.
#include "smi/version.hpp"

#include "smi/text.hpp"

namespace smi {

// Texts are read up to a NUL or the buffer's end and decoded to UTF-8; to_string joins both with
// the numbers.
std::string VersionInfo::metadata() const { return text(raw_.metadata); }

std::string VersionInfo::prerelease() const { return text(raw_.prerelease); }

std::string VersionInfo::to_string() const {
    std::string out = std::to_string(raw_.major) + "." + std::to_string(raw_.minor) + "." + std::to_string(raw_.patch);
    const std::string pre = prerelease();
    if (!pre.empty())
        out += "(" + pre + ")";
    // Added even when the metadata is empty: 1.2.3 then reads "1.2.3, ".
    out += ", ";
    out += metadata();
    return out;
}

}  // namespace smi
