// The one native call pattern: zero-filled output, call, status conversion.
#pragma once

#include <cstdint>

#include "smi/error.hpp"
#include "smi/record.hpp"
#include "smi/result.hpp"

namespace smi::detail {

// Calls `fn(args..., &out)` on a zero-filled Out and returns it, or the kind of
// the failing status (an unknown status is an internal failure).
template <class Out, class Fn, class... Args>
Result<Out> read_native(Fn fn, Args... args) {
    Out out{};
    if (auto error = check(fn(args..., &out))) [[unlikely]]
        return *error;
    return out;
}

// Like read_native, for a value type holding one native record: the record is
// zero-filled and filled inside the result itself, never copied.
template <class Value, class Fn, class... Args>
Result<Value> read_record(Fn fn, Args... args) {
    Result<Value> result(std::in_place);
    if (auto error = check(fn(args..., RecordAccess::record(result.value())))) [[unlikely]]
        result = *error;
    return result;
}

inline Result<void> call_native(std::uint32_t status) {
    if (auto error = check(status)) [[unlikely]]
        return *error;
    return {};
}

}  // namespace smi::detail
