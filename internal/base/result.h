// Result<T>: a value or an Error, with std::expected's member names.
//
// std::expected cannot serve here: GCC 12 has it only under C++23 and without the
// monadic members, and clang 14 cannot compile libstdc++'s <expected>.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/assert.h"
#include "internal/base/error.h"

namespace vq {

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // Implicit on purpose, as with std::expected: `return value;` and `return error;`.
  // NOLINTBEGIN(google-explicit-constructor)
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // NOLINTEND(google-explicit-constructor)
  // The formatter misplaces a requires clause.
  // clang-format off
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  // clang-format on

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    VQ_ASSERT(!has_value());
    return std::get<1>(v_);
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U>
  template <typename F>
  auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (!has_value()) return error();
    return std::forward<F>(f)(std::move(std::get<0>(v_)));
  }
  // f(T) -> U, giving Result<U>
  template <typename F>
  auto transform(F&& f) && -> Result<std::invoke_result_t<F, T&&>> {
    if (!has_value()) return error();
    return std::forward<F>(f)(std::move(std::get<0>(v_)));
  }

 private:
  T& checked() {
    VQ_ASSERT(has_value());
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { VQ_ASSERT(has_value()); }
  const Error& error() const {
    VQ_ASSERT(!has_value());
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace vq

// Propagates a failed Result from the enclosing function.
#define VQ_TRY(expr)                                                               \
  do {                                                                             \
    if (auto vq_try_r_ = (expr); !vq_try_r_.has_value()) return vq_try_r_.error(); \
  } while (false)

// Declares `lhs` from a Result's value, or returns its error.
#define VQ_CONCAT_INNER_(a, b) a##b
#define VQ_CONCAT_(a, b) VQ_CONCAT_INNER_(a, b)
#define VQ_ASSIGN_OR_RETURN(lhs, expr) \
  VQ_ASSIGN_OR_RETURN_IMPL_(VQ_CONCAT_(vq_r_, __LINE__), lhs, expr)
#define VQ_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.has_value()) return tmp.error();       \
  lhs = std::move(*tmp)
