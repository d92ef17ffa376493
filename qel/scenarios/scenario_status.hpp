#pragma once
// How a scenario step fails: the scenario stops with a message, "<context>: <error>" for a step
// that names its context, the error alone for one that does not. A body returns the first
// failure as its value; the runner reports it.

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/io_error.hpp"
#include "qel/base/result.hpp"

namespace qel::scenarios {

using ScenarioStatus = Status<std::string>;

inline std::string error_text(const std::string& error) {
  return error;
}
inline std::string error_text(const IoError& error) {
  return error.message;
}
template <class E>
requires requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
} &&(!std::same_as<E, IoError>)std::string error_text(const E& error) {
  return error.to_string();
}

// The value, or the failure "<context>: <error>".
template <class T, class E>
Result<T, std::string> checked(std::string_view context, Result<T, E> result) {
  if (!result.ok()) return Err{std::string(context) + ": " + error_text(result.error())};
  return std::move(result).value();
}
template <class E>
Status<std::string> checked(std::string_view context, Status<E> result) {
  if (!result.ok()) return Err{std::string(context) + ": " + error_text(result.error())};
  return {};
}

// The value, or the failure with the error alone.
template <class T, class E>
Result<T, std::string> unchecked(Result<T, E> result) {
  if (!result.ok()) return Err{error_text(result.error())};
  return std::move(result).value();
}
template <class E>
Status<std::string> unchecked(Status<E> result) {
  if (!result.ok()) return Err{error_text(result.error())};
  return {};
}

}  // namespace qel::scenarios
