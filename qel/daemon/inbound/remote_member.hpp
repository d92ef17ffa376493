#pragma once
// Whether the peer at the other end of an inbound stream belongs to this node's mesh. Hosts that
// let a peer reach a local endpoint (messages, attach, transfers, rest control, shell links)
// serve only this node itself and the members its roster knows; their own access rules come on
// top of this. The peer's node id is the one its connection proved, never one it claims in a
// record.

#include <string>
#include <string_view>

#include "qel/store/roster.hpp"

namespace qel::daemon {

// This node, or a member of some subnet of the roster that is not tombstoned there.
bool is_self_or_known_member(const store::RosterStore& roster, std::string_view self,
                             std::string_view remote);

// This node, or an active member (not tombstoned) of that one subnet.
bool is_self_or_active_member(const store::RosterStore& roster, std::string_view subnet,
                              std::string_view self, std::string_view remote);

// The text a host refuses a stranger with: "peer {remote} is not a member of this node's mesh".
std::string not_a_member_text(std::string_view remote);

}  // namespace qel::daemon
