// Reading fixed-size native fields: NUL-terminated text buffers and
// "count then fixed array" lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "smi/error.hpp"

namespace smi {

// Bytes of a text buffer up to its first NUL, never past the buffer's width.
template <std::size_t N>
std::string_view raw_text(const char (&buffer)[N]) noexcept {
    return std::string_view(buffer, ::strnlen(buffer, N));
}

// UTF-8 text of `bytes`, each invalid sequence replaced by U+FFFD.
std::string decode_text(std::string_view bytes);

template <std::size_t N>
std::string text(const char (&buffer)[N]) {
    return decode_text(raw_text(buffer));
}

// The valid entries of a native array: the first `count` slots. A count above
// the capacity is a breach of the native contract and an internal failure
// naming the first index past the array; no slot beyond it is ever read.
template <class T, std::size_t N>
std::span<const T> valid_entries(std::uint32_t count, const T (&array)[N]) {
    if (count > N) [[unlikely]]
        index_out_of_range(N, N);
    return std::span<const T>(array, count);
}

// The entries as a sequence of values, each made from its entry when it is read.
template <class Value, class Entry>
auto values_of(std::span<const Entry> entries) {
    return entries | std::views::transform([](const Entry &entry) { return Value(entry); });
}

}  // namespace smi
