#pragma once
// The result of one inbound stream, as the dispatcher reports it.

#include <string>
#include <variant>

#include "qel/base/debug_form.hpp"
#include "qel/base/io_error.hpp"

namespace qel::daemon {

struct DispatchOutcome {
  // A host ran to its end, or the stream was refused; the host outcome's debug form, a feed's
  // summary, or the refusal text.
  struct Served {
    std::string detail;
  };
  // The first line was missing, no JSON, or matched no route.
  struct Unknown {};
  // Reading the stream, reaching the broker or the host failed; the error's text.
  struct Failed {
    std::string reason;
  };

  std::variant<Served, Unknown, Failed> value;

  static DispatchOutcome served(std::string detail) { return {Served{std::move(detail)}}; }
  static DispatchOutcome unknown() { return {Unknown{}}; }
  static DispatchOutcome failed(std::string reason) { return {Failed{std::move(reason)}}; }

  // Served with the outcome's debug form, or Failed with the error's text.
  template <class Outcome>
  static DispatchOutcome from(const IoResult<Outcome>& result) {
    if (!result) return failed(result.error().message);
    return served(qel::debug_form(*result));
  }

  bool is_served() const { return std::holds_alternative<Served>(value); }
  // Served("…"), Unknown or Failed("…").
  std::string debug_form() const;
};

}  // namespace qel::daemon
