#pragma once
// The pump's update step: asks each peer for a newer signed release of the daemon, verifies and
// stages it, records the outcome in the release cache, and raises the consent notice that asks
// the user to apply it (unless updates are fully automatic, or no session is there to see it).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/clock.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_step.hpp"
#include "qel/daemon/release/compat.hpp"

namespace qel::daemon {

class RegistryHost;

// The session a consent notice is for: among the sessions of `owlery` that look alive, the one
// most recently active (a later one wins only when strictly more recent); none when no session
// qualifies.
std::optional<std::string> newest_live_session(const std::filesystem::path& owlery);

class UpdateStep final : public PumpStep {
 public:
  UpdateStep(std::shared_ptr<RegistryHost> registry, const PumpPaths& paths,
             const PumpSchedule& schedule, LoggerPtr logger,
             std::shared_ptr<const Clock> wall = nullptr);

  std::chrono::milliseconds period() const override { return period_; }
  bool forced_now() override { return false; }
  void prepare(const PumpPass&) override {}
  // Trusting no key at all: no operation id is used and nothing is sent. Staged:
  // "UPDATE_STAGED:<version>:<class> (from <peer>)"; rejected: "UPDATE_REJECTED:<peer>:<error>";
  // both recorded as the cache's last outcome. A failed pull is the step's error.
  IoStatus run_for_peer(PumpPeerLink& link, const std::string& subnet, const std::string& peer,
                        const PumpPass& pass) override;

 private:
  IoStatus after_staging(const CompatCheck& check, const std::string& subnet,
                         const std::string& peer, const PumpPass& pass);

  const std::shared_ptr<RegistryHost> registry_;
  const std::filesystem::path releases_;
  const std::filesystem::path release_keys_;
  const std::filesystem::path scratch_;
  const std::filesystem::path owlery_;
  const std::filesystem::path visibility_;
  const std::filesystem::path notifs_db_;
  const std::chrono::milliseconds period_;
  const bool full_auto_update_;
  const LoggerPtr logger_;
  const std::shared_ptr<const Clock> wall_;
};

}  // namespace qel::daemon
