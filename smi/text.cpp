// UTF-8 decoding with replacement, one U+FFFD per maximal invalid subpart.
#include "smi/text.hpp"

namespace smi {

namespace {
// Turns arbitrary bytes into valid UTF-8: decode_text walks the input, and at each position the
// sign of sequence_length says whether to copy that many bytes or to skip them and append one
// replacement. The length is never 0, so the loop always advances.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or the length of the maximal
// invalid subpart (at least 1) negated.
long sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    std::size_t need;
    // Only the second byte's range varies: it shuts out overlong forms (E0, F0), surrogates (ED)
    // and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return -static_cast<long>(k);
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        // The offending byte is not consumed, as it may start a sequence itself: E2 82 41 gives -2
        // here, so one U+FFFD and then "A".
        if (b < min || b > max)
            return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}
}  // namespace

std::string decode_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const long n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace smi
