/*
 * Holds either a value or an error, and callers ask ok() before taking out one or the other. A
 * function returns a plain value or an Err, and both convert to its Result; QEL_TRY unwraps the
 * value or passes the error on to the caller. The void form keeps just an optional error, where
 * empty means success.
 */
#pragma once
// Errors are values: every fallible operation returns Result<T, E>.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel {

// Wraps an error so that Result<T, E> can be built from it even when T and E are one type.
template <class E>
struct Err {
  E error;
};
// Taking E by value decays the argument: Err{"text"} becomes Err<const char*>, not an Err of an
// array.
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Lets a function return whatever T can be built from, such as a literal for a std::string.
  // Result itself is excluded so that copying one does not land here, and T so that the two
  // constructors above take it.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // The error need not be an E, just something E can be built from. Index 1 picks the alternative
  // by position, which keeps this unambiguous when T and E are the same type.
  template <class F>
    requires std::is_constructible_v<E, F &&>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return assert(ok()), std::get<0>(v_); }
  const T& value() const& { return assert(ok()), std::get<0>(v_); }
  // After the value is moved out, ok() still returns true, but what remains is a moved-from T.
  T&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return assert(!ok()), std::get<1>(v_); }
  const E& error() const& { return assert(!ok()), std::get<1>(v_); }
  E&& error() && { return assert(!ok()), std::get<1>(std::move(v_)); }

  // The fallback is a by-value argument, so it is built even when the Result holds a value.
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }
  T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }
  std::optional<T> to_optional() && {
    if (!ok()) return std::nullopt;
    return std::get<0>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-constructed Result is a success, so `return {};` reports one.
  Result() = default;
  template <class F>
    requires std::is_constructible_v<E, F &&>
  Result(Err<F> e) : error_(std::move(e.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { return assert(!ok()), *error_; }
  const E& error() const& { return assert(!ok()), *error_; }
  E&& error() && { return assert(!ok()), std::move(*error_); }

 private:
  std::optional<E> error_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace qel

// Evaluates a Result; on error returns it from the enclosing function (converted to that
// function's error type), otherwise yields the value.
#define QEL_TRY(expr)                                      \
  ({                                                       \
    auto&& qel_try_result_ = (expr);                       \
    if (!qel_try_result_.ok())                             \
      return ::qel::Err{std::move(qel_try_result_).error()}; \
    std::move(qel_try_result_).value();                    \
  })
