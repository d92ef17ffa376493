/*
 * Pulls context branches from one peer per visit. The branch list starts from sync_refs_for_peer,
 * grows by the agents in the subnet's registry snapshot, and goes to pull_sync as a single request
 * whose report reaches the conflict sink.
 */
#include "qel/daemon/pump/sync_step.hpp"

#include <algorithm>

#include "qel/daemon/lifecycle/trigger_files.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/daemon/sync/sync_access.hpp"
#include "qel/daemon/sync/sync_pull.hpp"
#include "qel/store/contextstore.hpp"

namespace qel::daemon {

SyncConflictSink stderr_conflict_sink(LoggerPtr logger) {
  logger = or_stderr(std::move(logger));
  // The lambda keeps its own share of the logger, so the sink can outlive this call.
  return [logger](const std::string& peer, const SyncPullReport& report) {
    for (const auto& [branch, path] : collect_sync_conflicts(report)) {
      logger->line("SYNC_CONFLICT:" + peer + ":" + branch + ":" + path);
    }
  };
}

SyncStep::SyncStep(std::shared_ptr<RegistryHost> registry, const PumpPaths& paths,
                   const PumpSchedule& schedule, SyncConflictSink conflict_sink)
    : registry_(std::move(registry)),
      context_(paths.context),
      scratch_(paths.scratch),
      sync_pull_now_(paths.sync_pull_now),
      period_(schedule.sync_period),
      conflict_sink_(std::move(conflict_sink)) {}

bool SyncStep::forced_now() {
  return take_sync_pull_now(sync_pull_now_);
}

IoStatus SyncStep::run_for_peer(PumpPeerLink& link, const std::string& subnet,
                                const std::string& peer, const PumpPass& pass) {
  const store::ContextStore context = QEL_TRY(store::ContextStore::open(context_));
  std::vector<std::string> refs = QEL_TRY(sync_refs_for_peer(pass.view, context, peer));
  // The agents the subnet's registry knows, in endpoint order, that this node may not hold yet.
  if (const auto registry = registry_->snapshot(subnet)) {
    for (const auto& [endpoint, rows] : registry->iter_rows()) {
      std::string branch = "a-" + endpoint;
      // Avoids asking twice: endpoint k7 gives branch a-k7, which is skipped when the list already
      // has it.
      if (std::find(refs.begin(), refs.end(), branch) != refs.end()) continue;
      // A registry row is not enough for a pull; the branch must also pass the view's check for
      // this peer.
      if (!ref_visible_to_origin(pass.view, branch, peer)) continue;
      refs.push_back(std::move(branch));
    }
  }
  if (refs.empty()) return {};
  // Taken only when there is something to pull, since each id costs a write to disk.
  const uint64_t op_id = QEL_TRY(link.pump_next_op_id());
  const SyncPullReport report =
      QEL_TRY(pull_sync(link.broker, link.conn_id, refs, op_id, context, scratch_));
  // An empty sink is allowed, and the report is then dropped.
  if (conflict_sink_) conflict_sink_(peer, report);
  return {};
}

}  // namespace qel::daemon
