/*
 * Decides which branches may travel to a node by joining its subnet membership with the visibility
 * set for agents. ref_visible_to_origin holds the rule and turns away malformed names before it
 * looks at any subnet. sync_refs_for_peer runs the local branch listing through that same rule.
 */
#include "qel/daemon/sync/sync_access.hpp"

#include "qel/store/endpoint_id.hpp"
#include "qel/store/git_names.hpp"

namespace qel::daemon {

SyncAccessView SyncAccessView::of(const store::SubnetStore& subnets, store::RosterStore roster,
                                  store::VisibilityStore visibility) {
  return {subnet_pairs(subnets), std::move(roster), std::move(visibility)};
}

SyncAccessView SyncAccessView::load(const MembershipFiles& files) {
  return of(store::SubnetStore::load(files.subnets), store::RosterStore::load(files.roster),
            store::VisibilityStore::load(files.visibility));
}

bool is_context_branch_name(std::string_view name) {
  if (!name.starts_with("a-") && !name.starts_with("p-")) return false;
  return store::validate_endpoint_id(name.substr(2)).ok();
}

bool is_peer_tip(std::string_view tip) {
  return store::is_full_object_id(tip);
}

bool ref_visible_to_origin(const SyncAccessView& view, std::string_view branch,
                           std::string_view node) {
  if (!is_context_branch_name(branch)) return false;
  const std::string_view rest = branch.substr(2);
  const bool agent = branch.starts_with("a-");
  // One subnet that passes is enough; one that fails only moves the search on. Membership is
  // tested first, so a subnet where the node is not an active member can't grant an agent's
  // branch, however visible the agent is there. With no subnets nothing travels.
  for (const SubnetPair& subnet : view.subnets) {
    if (!view.roster.is_active_member(subnet.name, node)) continue;
    if (!agent) return true;
    if (view.visibility.should_sync(rest, subnet.name, subnet.hide_new_endpoints)) return true;
  }
  return false;
}

IoResult<std::vector<std::string>> sync_refs_for_peer(const SyncAccessView& view,
                                                      const store::ContextStore& context,
                                                      std::string_view node) {
  std::vector<std::string> refs = QEL_TRY(context.branches().list_branches());
  std::erase_if(refs,
                [&](const std::string& ref) { return !ref_visible_to_origin(view, ref, node); });
  return refs;
}

}  // namespace qel::daemon
