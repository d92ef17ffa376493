#pragma once
// The host access rule: may the asking node reach a local endpoint (an agent's or session's
// name on this node)? Hosts that act for a peer on a named endpoint (messages, attach, file
// transfer, rest control, shell links) ask it before they act. It reads the given data home's
// identity/trust/access.json and, for messages, identity/trust/recent-outbound.json, afresh at
// every evaluation, and writes nothing. This node's own id is the one the caller carries; a
// caller that has none lets the rule read identity/node.key at the evaluation instead.
//
// The rule itself: this node is never denied; a missing access.json opens every endpoint; an
// access.json that is there but unusable denies every other node; an endpoint it does not list
// is open; a listed one is open to the nodes of its first entry, and to a node it recently
// contacted when the caller allows that.
//
// The hosts add one thing before the rule (host_refuses): the asker must belong to this node's
// mesh, being this node itself or a member the roster knows, so a network host started without
// a seed source does not serve every machine that reaches it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/store/data_home.hpp"

namespace qel::daemon {

// How old a recent-outbound row may be and still count: 15 minutes.
inline constexpr uint64_t kRecentOutboundWindowMs = 900000;

// This node's id as a host passes it on: none when the caller knows none (an empty id), so that
// the rule reads it from the data home.
using OwnNodeId = std::optional<std::string_view>;
inline OwnNodeId own_node_id_of(const std::string& self) {
  if (self.empty()) return std::nullopt;
  return std::string_view(self);
}

// True when the request must be refused by the rule alone.
bool peer_access_denied(const store::DataHome& home, std::string_view endpoint,
                        std::string_view asker, bool recently_contacted,
                        OwnNodeId self = std::nullopt);

// Whether `endpoint` contacted `node` at most kRecentOutboundWindowMs before `now_ms` (a row
// stamped in the future counts). An unreadable file counts as no rows.
bool recent_outbound_within(const store::DataHome& home, std::string_view endpoint,
                            std::string_view node, uint64_t now_ms);

// The hosts' gate: refused when the asker is neither this node nor a known roster member, else
// when the rule denies it. A refusal of either kind is answered the same way.
bool host_refuses(const store::DataHome& home, std::string_view endpoint, std::string_view asker,
                  bool recently_contacted, OwnNodeId self = std::nullopt);

}  // namespace qel::daemon
