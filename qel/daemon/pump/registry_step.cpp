/*
 * Maintains this node's registry and seeds, and feeds its rows to the peers. prepare fills
 * pending_ once per pass and run_for_peer reads it for each peer, so prepare has to run first.
 * Seed rotation is part of prepare: finalize_seed_rotations nests the subnet store's update inside
 * the rotation file's update.
 */
#include "qel/daemon/pump/registry_step.hpp"

#include <string>

#include "qel/base/debug_quote.hpp"
#include "qel/daemon/lifecycle/trigger_files.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/store/rotation.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon {

void finalize_seed_rotations(const std::filesystem::path& subnet_store,
                             const std::filesystem::path& rotation_file, uint64_t now_ms,
                             Logger& logger) {
  // Most passes have nothing due: they read the file and touch nothing.
  if (store::RotationPending::load(rotation_file).due_subnets(now_ms).empty()) return;
  // Both files change under their stores' locks, so a rotation scheduled or a subnet joined
  // meanwhile is never lost to this rewrite.
  (void)store::RotationPending::update(rotation_file, [&](store::RotationPending& pending) {
    // Worked out again under the lock, as the list may have changed since the unlocked check
    // above.
    const std::vector<std::string> due = pending.due_subnets(now_ms);
    if (due.empty()) return false;
    // Saved inside the outer update so that an entry is dropped only after the store update
    // holding its new seed has succeeded.
    auto saved = store::SubnetStore::update(subnet_store, [&](store::SubnetStore& subnets) {
      bool rotated = false;
      for (const std::string& name : due) {
        auto record = subnets.rotate_seed(name);
        if (record) {
          logger.line("SEED_ROTATED:" + line_safe(name) +
                      ":epoch=" + std::to_string((*record)->epoch) + " (revoke window closed)");
          rotated = true;
        } else {
          logger.line("SEED_ROTATE_SKIP:" + line_safe(name) + ": " +
                      line_safe(record.error().to_string()));
        }
      }
      return rotated;
    });
    if (!saved) {
      logger.line("SEED_ROTATE_FAIL: " + line_safe(saved.error().to_string()));
      return false;
    }
    // Skipped names are dropped as well: if x rotates and y is refused, both entries go, and y is
    // not tried again unless it is scheduled anew.
    for (const std::string& name : due) pending.remove(name);
    return true;
  });
}

RegistryStep::RegistryStep(std::shared_ptr<RegistryHost> registry, const PumpPaths& paths,
                           const PumpSchedule& schedule, LoggerPtr logger,
                           std::shared_ptr<const Clock> wall)
    : registry_(std::move(registry)),
      owlery_(paths.owlery),
      subnet_store_(paths.subnet_store),
      rotation_pending_(paths.rotation_pending),
      advertise_now_(paths.advertise_now),
      period_(schedule.registry_period),
      evict_after_(schedule.registry_evict_after),
      logger_(or_stderr(std::move(logger))),
      wall_(wall ? std::move(wall) : std::make_shared<SystemClock>()) {}

bool RegistryStep::forced_now() {
  return take_trigger_file(advertise_now_);
}

void RegistryStep::prepare(const PumpPass&) {
  registry_->apply_repair_evictions();
  registry_->evict_silent_nodes(evict_after_);
  // The pass was read before this call, so its subnet records do not show a rotation made here
  // until the next pass.
  finalize_seed_rotations(subnet_store_, rotation_pending_, wall_->now_ms(), *logger_);
  pending_ = registry_->refresh_local_rows(owlery_);
}

IoStatus RegistryStep::run_for_peer(PumpPeerLink& link, const std::string& subnet,
                                    const std::string&, const PumpPass&) {
  std::string feed;
  for (const net::RegistryFeedRecord& record : pending_) {
    // With pending rows for x, y and x, a peer visited under x gets the two x rows.
    if (record.subnet() == subnet) feed += net::encode_ndjson_line(record);
  }
  if (feed.empty()) return {};
  return link.send_on_fresh_stream(feed);
}

}  // namespace qel::daemon
