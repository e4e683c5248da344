// SmiError to Python: RuntimeError carrying the kind's message.
#pragma once

#include <utility>

#include "py/binding/ref.hpp"
#include "smi/error.hpp"
#include "smi/result.hpp"

namespace py {

// Sets RuntimeError(message of `error`) and returns a null Ref.
Ref to_py_err(smi::SmiError error) noexcept;

// The Python value of a result: `convert(value)` on success, else RuntimeError.
template <class T, class Convert>
Ref convert(smi::Result<T> &&result, Convert convert) {
    if (!result) [[unlikely]]
        return to_py_err(result.error());
    return convert(std::move(result).value());
}

// None on success, else RuntimeError.
inline Ref convert(smi::Result<void> &&result) {
    if (!result) [[unlikely]]
        return to_py_err(result.error());
    return none();
}

}  // namespace py
