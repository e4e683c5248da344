// Access to the native record inside a value type, for the readers that fill
// it in place (smi/call.hpp). Value types befriend RecordAccess.
#pragma once

namespace smi::detail {

struct RecordAccess {
    template <class Value>
    static auto *record(Value &value) noexcept {
        return &value.raw_;
    }
};

}  // namespace smi::detail
