#pragma once
// The pump's sync step: pulls from each peer the context branches the peer may share with this
// node and merges them into the local context store. It asks for the local branches the access
// rule lets travel to the peer, and for the branch of every agent the subnet's registry knows,
// so that a mind living on another node reaches this one before it was ever held here. The
// sync-pull-now trigger forces it at the next turn.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "qel/base/logger.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_step.hpp"
#include "qel/daemon/sync/sync_outcome.hpp"

namespace qel::daemon {

class RegistryHost;

// Told the report of every pull, with the peer's node id; it may keep state between calls.
using SyncConflictSink = std::function<void(const std::string& peer, const SyncPullReport& report)>;

// "SYNC_CONFLICT:<peer>:<branch>:<path>" through `logger`, one line per conflicting path of
// every merge, in order.
SyncConflictSink stderr_conflict_sink(LoggerPtr logger = nullptr);

class SyncStep final : public PumpStep {
 public:
  SyncStep(std::shared_ptr<RegistryHost> registry, const PumpPaths& paths,
           const PumpSchedule& schedule, SyncConflictSink conflict_sink);

  std::chrono::milliseconds period() const override { return period_; }
  // Takes the sync-pull-now trigger file.
  bool forced_now() override;
  void prepare(const PumpPass&) override {}
  // Nothing to ask for: no operation id is used and nothing is sent.
  IoStatus run_for_peer(PumpPeerLink& link, const std::string& subnet, const std::string& peer,
                        const PumpPass& pass) override;

 private:
  const std::shared_ptr<RegistryHost> registry_;
  const std::filesystem::path context_;
  const std::filesystem::path scratch_;
  const std::filesystem::path sync_pull_now_;
  const std::chrono::milliseconds period_;
  SyncConflictSink conflict_sink_;
};

}  // namespace qel::daemon
