#pragma once
// What one transfer stream came to, as the dispatcher reports it.

#include <cstdint>
#include <string>
#include <variant>

namespace qel::daemon {

struct XferOutcome {
  struct Refused {};  // the hosts' gate refused the asker
  struct Sent {
    uint64_t bytes = 0;  // a fetch was served: the file's length
  };
  struct Received {
    uint64_t bytes = 0;  // a push was committed: the done record's total
  };
  struct Failed {
    std::string text;  // a refused path or chunk, a file that would not open, or the peer's err
  };
  struct Detached {};  // the stream ended first

  std::variant<Refused, Sent, Received, Failed, Detached> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // Refused, Sent { bytes: 3 }, Received { bytes: 3 }, Failed("…"), Detached.
  std::string debug_form() const;
};

}  // namespace qel::daemon
