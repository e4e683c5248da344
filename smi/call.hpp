// The one shape of a native call: the output zero-filled, the call, the status
// converted.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "smi/error.hpp"
#include "smi/result.hpp"

namespace smi::detail {

// Where the native function writes: the output itself, or the record a
// unique_ptr owns.
template <class Out>
Out *output_of(Out &out) noexcept {
    return &out;
}
template <class Record>
Record *output_of(std::unique_ptr<Record> &out) noexcept {
    return out.get();
}

template <class Out>
inline constexpr bool kOnHeap = false;
template <class Record>
inline constexpr bool kOnHeap<std::unique_ptr<Record>> = true;

// Calls `fn(args..., &out)` and returns `out`, or the kind of the failing status
// (an unknown status is an internal failure). `Out` is the native output, a
// record or a scalar, zero-filled inside the result itself; a
// std::unique_ptr<Record> for a record too large for small thread stacks, made
// zero-filled on the heap; or void for a call that writes nothing.
template <class Out = void, class Fn, class... Args>
Result<Out> call(Fn fn, Args... args) {
    if constexpr (std::is_void_v<Out>) {
        if (auto error = check(fn(args...))) [[unlikely]]
            return *error;
        return {};
    } else {
        Result<Out> result(std::in_place);
        if constexpr (kOnHeap<Out>)
            *result = std::make_unique<typename Out::element_type>();
        if (auto error = check(fn(args..., output_of(*result)))) [[unlikely]]
            result = *error;
        return result;
    }
}

// A value type built from the native record it keeps, for Result::transform.
template <class Value>
inline constexpr auto to = [](const auto &record) { return Value(record); };

}  // namespace smi::detail
