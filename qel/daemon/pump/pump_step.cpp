#include "qel/daemon/pump/pump_step.hpp"

namespace qel::daemon {

IoStatus PumpPeerLink::send_on_fresh_stream(std::span<const uint8_t> bytes) {
  NetStreamOpened opened = QEL_TRY(broker.net_stream_open(conn_id, std::nullopt));
  // Nothing here reads the peer's side of the stream, but the network host lets a stream go
  // only once its end has reached a reader: unread, every pushed stream would stay in its table
  // for the life of the connection and after. This link follows the stream, and the end, when
  // the peer sends it, is passed over among the link's other events.
  QEL_TRY(broker.net_stream_subscribe(opened.stream_id, 0));
  QEL_TRY(broker.net_stream_send(opened.stream_id, bytes, std::nullopt, true));
  return {};
}

IoStatus PumpPeerLink::send_on_fresh_stream(std::string_view text) {
  return send_on_fresh_stream(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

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
    if (pass.attachment.is_detached(subnet.name)) continue;
    for (const store::RosterEntry* member : pass.view.roster.active_members_in(subnet.name)) {
      if (member->pubkey_hex == self) continue;
      peers.push_back({subnet.name, member->pubkey_hex});
    }
  }
  return peers;
}

bool step_is_due(std::optional<uint64_t> last_ms, bool forced, uint64_t now_ms,
                 std::chrono::milliseconds period) {
  if (forced || !last_ms) return true;
  const uint64_t elapsed = now_ms > *last_ms ? now_ms - *last_ms : 0;
  const uint64_t wanted = period.count() > 0 ? static_cast<uint64_t>(period.count()) : 0;
  return elapsed >= wanted;
}

DueSteps due_steps(const std::vector<std::unique_ptr<PumpStep>>& steps,
                   const std::vector<std::optional<uint64_t>>& last_run, uint64_t now_ms) {
  DueSteps due;
  due.mask.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const bool forced = steps[i]->forced_now();
    const bool is_due = step_is_due(last_run[i], forced, now_ms, steps[i]->period());
    due.mask.push_back(is_due);
    due.any = due.any || is_due;
  }
  return due;
}

}  // namespace qel::daemon
