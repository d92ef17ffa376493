#pragma once
// What one side of a branch sync came to.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/store/syncmerge.hpp"

namespace qel::daemon {

struct SyncServeOutcome {
  struct Sent {
    uint64_t bytes = 0;               // the bundle's length
    std::vector<std::string> refs;    // the branches in the bundle
    std::vector<std::string> denied;  // the branches refused, in request order
  };
  // Nothing the asker may see had moved past its tips.
  struct UpToDate {
    std::vector<std::string> denied;
  };
  // The bundle could not be made; the error's own text.
  struct Failed {
    std::string text;
  };
  // The asker ended the stream before it asked anything.
  struct Detached {};

  std::variant<Sent, UpToDate, Failed, Detached> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // Sent { bytes: 9, refs: ["a-x"], denied: [] }, UpToDate { denied: [] }, Failed("…"),
  // Detached.
  std::string debug_form() const;
};

struct SyncPullReport {
  std::vector<store::MergeOutcome> merged;  // in the order of the done record's branches
  std::vector<std::string> denied;          // as the server's deny records named them
};

// (branch, conflict entry) for every conflict of every merge, in order.
std::vector<std::pair<std::string, std::string>> collect_sync_conflicts(
    const SyncPullReport& report);

}  // namespace qel::daemon
