#pragma once
// What one live attachment came to, and the error that ends a controller that lost output the
// session's ring no longer holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/io_error.hpp"

namespace qel::daemon {

struct AttachOutcome {
  // The hosts' gate refused the asker, the request named another session than the stream was
  // routed for, or the broker answered the subscription busy_controlled.
  struct Refused {};
  struct Exited {
    std::optional<int32_t> code;  // the session exited
  };
  struct Detached {};   // the peer's stream ended
  struct Displaced {};  // another controller took the session over

  std::variant<Refused, Exited, Detached, Displaced> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // Refused, Exited(Some(3)), Exited(None), Detached, Displaced.
  std::string debug_form() const;
};

// The last output a controller that fell irrecoverably behind receives, before its stream is
// finished: 80 bytes with a CR LF at both ends.
inline constexpr std::string_view kTruncationNotice =
    "\r\n[qel: output truncated -- controller fell behind the live ring, frames lost]\r\n";

// "controller fell irrecoverably behind the live ring at seq {floor} (dropped frames rolled out
// of the ring)", of kind Other; `floor` is the first output number the peer never received.
IoError controller_irrecoverably_behind(uint64_t floor);

}  // namespace qel::daemon
