/*
 * Decides whether a peer's node id is this node itself or a member in the roster, and words the
 * refusal for strangers.
 */
#include "qel/daemon/inbound/remote_member.hpp"

namespace qel::daemon {

bool is_self_or_known_member(const store::RosterStore& roster, std::string_view self,
                             std::string_view remote) {
  // Checked first, because an empty remote would otherwise equal an empty `self` and pass.
  if (remote.empty()) return false;
  return remote == self || roster.knows_node(remote);
}

bool is_self_or_active_member(const store::RosterStore& roster, std::string_view subnet,
                              std::string_view self, std::string_view remote) {
  if (remote.empty()) return false;
  return remote == self || roster.is_active_member(subnet, remote);
}

std::string not_a_member_text(std::string_view remote) {
  return "peer " + std::string(remote) + " is not a member of this node's mesh";
}

}  // namespace qel::daemon
