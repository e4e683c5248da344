// The one shape of a native call: the output zero-filled, the call, the status
// converted.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "smi/error.hpp"
#include "smi/result.hpp"

namespace smi::detail {

// A value type read in place keeps the native record it is read from as its
// member `raw_` and befriends InPlace: call() then fills the record inside the
// result rather than copying a filled record there.
struct InPlace {
    template <class Value>
    static auto record(Value &value) noexcept -> decltype(&value.raw_) {
        return &value.raw_;
    }
};

template <class Out>
inline constexpr bool kReadInPlace = requires(Out &out) {
    InPlace::record(out);
};

// Where the native function writes: the output itself, or the record a value
// read in place keeps, held directly or through a unique_ptr.
template <class Out>
auto *output_of(Out &out) noexcept {
    if constexpr (kReadInPlace<Out>)
        return InPlace::record(out);
    else
        return &out;
}
template <class Value>
auto *output_of(std::unique_ptr<Value> &out) noexcept {
    return output_of(*out);
}

template <class Out>
inline constexpr bool kOnHeap = false;
template <class Value>
inline constexpr bool kOnHeap<std::unique_ptr<Value>> = true;

// The result of a call with an output, built where the caller keeps it: one
// named result returned on every path, so the record is never copied out.
template <class Out, class Fn, class... Args>
Result<Out> filled(Fn fn, Args... args) {
    Result<Out> result(std::in_place);
    if constexpr (kOnHeap<Out>)
        *result = std::make_unique<typename Out::element_type>();
    if (auto error = check(fn(args..., output_of(*result)))) [[unlikely]]
        result = *error;
    return result;
}

// Calls `fn(args..., &out)` and returns `out`, or the kind of the failing status
// (an unknown status is an internal failure). `Out` is the native output, a
// record or a scalar, zero-filled inside the result itself; a value read in
// place (InPlace); a std::unique_ptr to one of those for a record too large for
// small thread stacks, made zero-filled on the heap; or void for a call that writes
// nothing.
template <class Out = void, class Fn, class... Args>
Result<Out> call(Fn fn, Args... args) {
    if constexpr (std::is_void_v<Out>) {
        if (auto error = check(fn(args...))) [[unlikely]]
            return *error;
        return {};
    } else {
        return filled<Out>(fn, args...);
    }
}

}  // namespace smi::detail
