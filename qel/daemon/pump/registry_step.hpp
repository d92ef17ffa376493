#pragma once
// The pump's registry step. Each due pass it does this node's registry housekeeping (evicts the
// rows of rekeyed and of silent nodes), finalises the seed rotations whose revoke window has
// closed, rebuilds this node's own rows, and then sends every peer the rows of the subnet it is
// listed under, as one registry feed on a fresh stream. The advertise-now trigger forces it at
// the next turn, so a rest transition reaches the peers without waiting for the period.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_step.hpp"
#include "qel/net/records/replicate.hpp"

namespace qel::daemon {

class RegistryHost;

// Rotates the seed of every subnet whose rotation in `rotation_file` is due at `now_ms`, in name
// order ("SEED_ROTATED:<subnet>:epoch=<n> (revoke window closed)", or "SEED_ROTATE_SKIP:<subnet>:
// <error>" for one that cannot be rotated), saves the subnet store once, then drops the handled
// entries. When the subnet store cannot be saved ("SEED_ROTATE_FAIL: <error>") the entries stay
// for the next pass. Nothing due: neither file is touched.
void finalize_seed_rotations(const std::filesystem::path& subnet_store,
                             const std::filesystem::path& rotation_file, uint64_t now_ms,
                             Logger& logger);

class RegistryStep final : public PumpStep {
 public:
  RegistryStep(std::shared_ptr<RegistryHost> registry, const PumpPaths& paths,
               const PumpSchedule& schedule, LoggerPtr logger,
               std::shared_ptr<const Clock> wall = nullptr);

  std::chrono::milliseconds period() const override { return period_; }
  // Takes the advertise-now trigger file.
  bool forced_now() override;
  // Housekeeping, rotations and this node's rows, which replace the pending feed.
  void prepare(const PumpPass& pass) override;
  // The pending records of `subnet`, in order, on one fresh stream; nothing when there are none.
  IoStatus run_for_peer(PumpPeerLink& link, const std::string& subnet, const std::string& peer,
                        const PumpPass& pass) override;

  const std::vector<net::RegistryFeedRecord>& pending_feed() const { return pending_; }

 private:
  const std::shared_ptr<RegistryHost> registry_;
  const std::filesystem::path owlery_;
  const std::filesystem::path subnet_store_;
  const std::filesystem::path rotation_pending_;
  const std::filesystem::path advertise_now_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds evict_after_;
  const LoggerPtr logger_;
  const std::shared_ptr<const Clock> wall_;
  std::vector<net::RegistryFeedRecord> pending_;
};

}  // namespace qel::daemon
