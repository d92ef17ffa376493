/*
 * Reads the membership stores from disk into one value, then flattens it into the subnet and peer
 * pairs to visit.
 */
#include "qel/daemon/pump/pump_pass.hpp"

namespace qel::daemon {

PumpPass build_pump_pass(const PumpPaths& paths) {
  const std::filesystem::path dir = paths.subnet_store.parent_path();
  PumpPass pass;
  pass.subnets = store::SubnetStore::load(paths.subnet_store);
  pass.attachment = store::AttachmentStore::load(dir / "attachment.json");
  pass.view = SyncAccessView::of(pass.subnets, store::RosterStore::load(dir / "roster.json"),
                                 store::VisibilityStore::load(paths.visibility));
  return pass;
}

std::vector<PassPeer> pass_peers(const PumpPass& pass, std::string_view self) {
  std::vector<PassPeer> peers;
  for (const store::SubnetRecord& subnet : pass.subnets.subnets) {
    // With the same peer in subnets x and y, the list holds it twice; once y is detached, only the
    // pair for x remains.
    if (pass.attachment.is_detached(subnet.name)) continue;
    for (const store::RosterEntry* member : pass.view.roster.active_members_in(subnet.name)) {
      if (member->pubkey_hex == self) continue;
      peers.push_back({subnet.name, member->pubkey_hex});
    }
  }
  return peers;
}

}  // namespace qel::daemon
