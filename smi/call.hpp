// The one shape of a native call: the native function writes straight into the
// record of a zero-made value (a RecordValue), and its status is converted.
#pragma once

#include <memory>
#include <type_traits>

#include "smi/error.hpp"
#include "smi/record_value.hpp"
#include "smi/result.hpp"

namespace smi {

namespace detail {

// Where the native function writes: the record a value keeps (a RecordValue),
// or a scalar output itself.
struct Record {
    template <class Out>
    static auto *of(Out &out) noexcept {
        if constexpr (std::is_arithmetic_v<Out>)
            return &out;
        else
            return address(out.raw_);
    }

private:
    template <class Native>
    static Native *address(Native &record) noexcept {
        return &record;
    }
    template <class Native>
    static Native *address(std::unique_ptr<Native> &record) noexcept {
        return record.get();
    }
};

// Calls `fn(args..., record of out)`; `out` was just made, so its record is zero.
template <class Out, class Fn, class... Args>
Result<void> read_into(Out &out, Fn fn, Args... args) {
    if (auto error = check(fn(args..., Record::of(out)))) [[unlikely]]
        return *error;
    return {};
}

// A value made zero inside its result and filled there by `fill(value)` (a
// Result<void>): one named result is returned on every path, so the value is
// never copied out. On failure the result is fill's error.
template <class Out, class Fill>
Result<Out> filled(Fill fill) {
    Result<Out> result(std::in_place);
    if (auto done = fill(*result); !done) [[unlikely]]
        result = done.error();
    return result;
}

// Calls `fn(args..., record)` and returns the value that keeps the record, or
// the kind of the failing status (an unknown status is an internal failure).
// With `Out` void, the call writes nothing.
template <class Out = void, class Fn, class... Args>
Result<Out> call(Fn fn, Args... args) {
    if constexpr (std::is_void_v<Out>) {
        if (auto error = check(fn(args...))) [[unlikely]]
            return *error;
        return {};
    } else {
        return filled<Out>([&](Out &out) { return read_into(out, fn, args...); });
    }
}

}  // namespace detail

}  // namespace smi
