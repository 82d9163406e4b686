// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cassert>
#include <system_error>
#include <utility>
#include <variant>

namespace zarnith {

// A value or the error that kept it from being made: what every I/O boundary of the engine returns.
template <class T>
class [[nodiscard]] Result {
public:
    // Asio needs a default value for results that cross a co_spawn; it reads as "not done".
    Result() : state_(std::make_error_code(std::errc::operation_canceled)) {}
    Result(T value) : state_(std::move(value)) {}
    Result(std::error_code error) : state_(error) { assert(error); }
    template <class E>
    requires std::is_error_code_enum_v<E> Result(E error) : Result(std::error_code(make_error_code(error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    std::error_code error() const { return ok() ? std::error_code() : std::get<1>(state_); }

private:
    std::variant<T, std::error_code> state_;
};

}  // namespace zarnith
