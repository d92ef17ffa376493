#pragma once
// Which context branches a peer may sync with this node. Both sides of a branch sync apply the
// one rule: the serving side to choose what it sends, the pulling side (through
// sync_refs_for_peer) to choose what it asks for.
//
// Branch names and tips that a peer sends reach git only after they pass the checks here, so a
// hostile name is refused exactly like a branch the peer may not see.

#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/notif/subnet_view.hpp"
#include "qel/store/contextstore.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"

namespace qel::daemon {

// The membership data the access rule reads. The dispatcher builds one per inbound sync stream;
// the pump holds one per pass.
struct SyncAccessView {
  std::vector<SubnetPair> subnets;  // the subnet store's (name, hide_new_endpoints), in order
  store::RosterStore roster;
  store::VisibilityStore visibility;

  static SyncAccessView of(const store::SubnetStore& subnets, store::RosterStore roster,
                           store::VisibilityStore visibility);
  // A missing, unreadable or malformed file loads as the empty store.
  static SyncAccessView load(const MembershipFiles& files);
};

// "a-" or "p-" followed by a valid endpoint id: the only branches a context store holds.
bool is_context_branch_name(std::string_view name);
// A tip as a peer may send it: a full object id, 40 or 64 lower-case hex digits.
bool is_peer_tip(std::string_view tip);

// Whether `branch` may travel between this node and `node` (lower-case hex). An agent's branch
// "a-<agent>" travels when some subnet has the node as an active member and the agent is synced
// into it (not hidden there, and its sync list names it); a project's branch "p-<project>" when
// the node is an active member of any subnet. A name outside the context-branch rule never
// travels.
bool ref_visible_to_origin(const SyncAccessView& view, std::string_view branch,
                           std::string_view node);

// The local branches, in the branch store's order, that may travel to `node`. A listing error is
// returned unchanged.
IoResult<std::vector<std::string>> sync_refs_for_peer(const SyncAccessView& view,
                                                      const store::ContextStore& context,
                                                      std::string_view node);

}  // namespace qel::daemon
