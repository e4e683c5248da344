// Value-or-error result of the device access layer. The member names follow
// std::expected so that a later move to C++23 is a rename.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "smi/error.hpp"

namespace smi {

template <class T>
class Result;

namespace detail {
// The Result that transform gives for `f(args...)`; Result<void> when f returns nothing.
template <class F, class... Args>
using TransformResult = Result<std::remove_cvref_t<std::invoke_result_t<F, Args...>>>;

// `f(args...)` as the value of a Result<R>.
template <class R, class F, class... Args>
Result<R> invoke_into(F &&f, Args &&...args) {
    if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
        return {};
    } else {
        return std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
    }
}
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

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

    // The result of `f(value)`, or this error.
    template <class F>
    auto transform(F &&f) && -> detail::TransformResult<F, T &&> {
        using R = typename detail::TransformResult<F, T &&>::value_type;
        if (!has_value())
            return error();
        return detail::invoke_into<R>(std::forward<F>(f), std::move(*this).value());
    }
    template <class F>
    auto transform(F &&f) const & -> detail::TransformResult<F, const T &> {
        using R = typename detail::TransformResult<F, const T &>::value_type;
        if (!has_value())
            return error();
        return detail::invoke_into<R>(std::forward<F>(f), value());
    }

    // `f(value)`, itself a Result, or this error.
    template <class F>
    auto and_then(F &&f) && -> std::remove_cvref_t<std::invoke_result_t<F, T &&>> {
        if (!has_value())
            return error();
        return std::invoke(std::forward<F>(f), std::move(*this).value());
    }

private:
    std::variant<T, SmiError> state_;
};

// An operation that produces nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(SmiError error) : error_(error), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    SmiError error() const { return error_; }

    // The result of `f()`, or this error.
    template <class F>
    auto transform(F &&f) const -> detail::TransformResult<F> {
        using R = typename detail::TransformResult<F>::value_type;
        if (!has_value())
            return error();
        return detail::invoke_into<R>(std::forward<F>(f));
    }

    // `f()`, itself a Result, or this error.
    template <class F>
    auto and_then(F &&f) const -> std::remove_cvref_t<std::invoke_result_t<F>> {
        if (!has_value())
            return error();
        return std::invoke(std::forward<F>(f));
    }

private:
    SmiError error_{};
    bool failed_ = false;
};

}  // namespace smi
