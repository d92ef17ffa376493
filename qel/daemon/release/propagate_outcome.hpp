#pragma once
// What one side of a release exchange came to.

#include <cstdint>
#include <string>
#include <variant>

#include "qel/daemon/release/compat.hpp"
#include "qel/daemon/release/release_records.hpp"

namespace qel::daemon {

struct ServeOutcome {
  struct Served {
    uint64_t bytes = 0;  // the artifact's length; it was sent completely
  };
  struct UpToDate {};  // a known asker had nothing newer to take
  struct Refused {};   // the asker is not a roster member
  struct Failed {
    std::string text;  // the read error's own text
  };
  struct Detached {};      // the peer ended the stream before a final answer
  struct StatusServed {};  // a status answer went to a known asker

  std::variant<Served, UpToDate, Refused, Failed, Detached, StatusServed> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The variant's name; Served { bytes: n }; Failed("text").
  std::string debug_form() const;
};

struct PullOutcome {
  struct Rejected {
    ReleaseError error;  // the offer or the received artifact failed a check
  };
  struct Staged {
    CompatCheck check;  // verified and staged
  };
  struct UpToDate {};  // the server had nothing to offer

  std::variant<Rejected, Staged, UpToDate> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // Rejected("error text"), Staged(CompatCheck { brain_ipc_version: 1, ... }), UpToDate.
  std::string debug_form() const;
};

}  // namespace qel::daemon
