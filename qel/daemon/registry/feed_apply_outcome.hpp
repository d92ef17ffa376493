#pragma once
// What happened to one registry row or node label a peer sent.

#include <cstdint>

namespace qel::daemon {

enum class FeedApplyOutcome : uint8_t {
  Inserted = 0,   // no row (or label) of that node yet: added
  Updated = 1,    // a strictly greater epoch: replaced
  Stale = 2,      // not newer: the held one kept
  Skipped = 3,    // not one of this node's subnets
  NotMember = 4,  // the sender is not an active member of the record's subnet
};

}  // namespace qel::daemon
