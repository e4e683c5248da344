// Value-or-error result of the device access layer. The member names follow
// std::expected so that a later move to C++23 is a rename.
#pragma once

#include <utility>
#include <variant>

#include "smi/error.hpp"

namespace smi {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // A value-initialised T built in place, for filling without a copy.
    explicit Result(std::in_place_t) : state_(std::in_place_index<0>) {}
    Result(SmiError error) : state_(std::in_place_index<1>, error) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T &value() & { return std::get<0>(state_); }
    const T &value() const & { return std::get<0>(state_); }
    T &&value() && { return std::get<0>(std::move(state_)); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    SmiError error() const { return std::get<1>(state_); }

private:
    std::variant<T, SmiError> state_;
};

// An operation that produces nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(SmiError error) : error_(error), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    SmiError error() const { return error_; }

private:
    SmiError error_{};
    bool failed_ = false;
};

}  // namespace smi
