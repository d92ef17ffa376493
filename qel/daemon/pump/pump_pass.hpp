#pragma once
// What one pass of the pump reads, and the peers it visits.

#include <string>
#include <string_view>
#include <vector>

#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_step.hpp"

namespace qel::daemon {

// subnet.json, visibility.json, and roster.json and attachment.json beside subnet.json (the
// bare names when subnet.json's path has no directory). Never fails.
PumpPass build_pump_pass(const PumpPaths& paths);

struct PassPeer {
  std::string subnet;
  std::string peer;
  bool operator==(const PassPeer&) const = default;
};

// For every subnet in stored order that is not detached, its active roster members other than
// `self`, in roster order. A node sharing two subnets with this one is listed once for each.
std::vector<PassPeer> pass_peers(const PumpPass& pass, std::string_view self);

}  // namespace qel::daemon
