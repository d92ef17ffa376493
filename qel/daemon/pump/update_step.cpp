/*
 * Pulls a newer release from one peer at a time and turns the answer into a log line, a recorded
 * outcome and, where wanted, a consent notice. run_for_peer() loads the trusted keys, works out
 * the version to ask above and does the pull; a staged release goes on to after_staging(), which
 * picks the session to notify and raises the notice. The step keeps only paths and settings in
 * memory: what is staged lives in the release cache on disk and is read again on every call, so
 * one peer's release raises the floor for the next.
 */
#include "qel/daemon/pump/update_step.hpp"

#include "qel/daemon/notif/notif_places.hpp"
#include "qel/daemon/notif/raise.hpp"
#include "qel/daemon/notif/subnet_view.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/daemon/release/compat.hpp"
#include "qel/daemon/release/pull.hpp"
#include "qel/daemon/release/relcache.hpp"
#include "qel/daemon/release/release_trust.hpp"
#include "qel/store/info.hpp"
#include "qel/store/notif.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/visibility.hpp"

namespace qel::daemon {

std::optional<std::string> newest_live_session(const std::filesystem::path& owlery) {
  std::optional<std::string> newest;
  uint64_t newest_ms = 0;
  for (std::string& name : store::list_session_names(owlery)) {
    const std::filesystem::path dir = store::nest_path(owlery, name);
    if (!store::session_looks_alive(dir)) continue;
    const std::optional<store::InfoJson> info = store::read_info(dir);
    const uint64_t active_ms = info && info->last_active_ms ? *info->last_active_ms : 0;
    // The first live session is taken even at time 0; after that only a strictly greater time
    // replaces it. With times 100, none and 500 the result goes from the first to the third, and
    // on a tie the one listed earlier stays.
    if (!newest || active_ms > newest_ms) {
      newest = std::move(name);
      newest_ms = active_ms;
    }
  }
  return newest;
}

UpdateStep::UpdateStep(std::shared_ptr<RegistryHost> registry, const PumpPaths& paths,
                       const PumpSchedule& schedule, LoggerPtr logger,
                       std::shared_ptr<const Clock> wall)
    : registry_(std::move(registry)),
      releases_(paths.releases),
      release_keys_(paths.release_keys),
      scratch_(paths.scratch),
      owlery_(paths.owlery),
      visibility_(paths.visibility),
      notifs_db_(paths.notifs_db),
      period_(schedule.update_period),
      full_auto_update_(schedule.full_auto_update),
      logger_(or_stderr(std::move(logger))),
      wall_(wall ? std::move(wall) : std::make_shared<SystemClock>()) {}

IoStatus UpdateStep::run_for_peer(PumpPeerLink& link, const std::string& subnet,
                                  const std::string& peer, const PumpPass& pass) {
  const ReleaseCache cache = ReleaseCache::at(releases_);
  // Loaded on every call, so a changed keys file takes effect with the next peer. The floor below
  // needs the channel this load yields, hence the version is filled in afterwards.
  ReleaseTrust trust = load_release_trust(release_keys_, 0, wall_->now_ms(), *logger_);
  // What an offer must exceed: the release staged for the pinned channel (one staged for
  // another channel blocks nothing), and never below the one applied.
  trust.current_version = release_floor_version(cache, trust.channel);
  if (trust.keys.empty()) return {};
  const uint64_t op_id = QEL_TRY(link.pump_next_op_id());
  // An error returns from here before this step records an outcome, so a failed pull is told apart
  // from a rejected offer.
  const PullOutcome outcome = QEL_TRY(pull_release(link.broker, link.conn_id, op_id,
                                                   build_compat_levels(), trust, cache, scratch_));
  if (const auto* rejected = std::get_if<PullOutcome::Rejected>(&outcome.value)) {
    const std::string error = rejected->error.to_string();
    logger_->line("UPDATE_REJECTED:" + peer + ":" + error);
    (void)cache.record_outcome("rejected:" + error);
    // A rejected offer is a completed exchange, so the peer is not reported as failed.
    return {};
  }
  if (const auto* staged = std::get_if<PullOutcome::Staged>(&outcome.value)) {
    return after_staging(staged->check, subnet, peer, pass);
  }
  return {};  // up to date
}

IoStatus UpdateStep::after_staging(const CompatCheck& check, const std::string& subnet,
                                   const std::string& peer, const PumpPass& pass) {
  const ReleaseCache cache = ReleaseCache::at(releases_);
  // Read back from the cache rather than from the pull's answer; "?" stands in when the cache
  // gives no version.
  const std::optional<uint64_t> version = cache.staged_version();
  const std::string v = version ? std::to_string(*version) : "?";
  logger_->line("UPDATE_STAGED:" + v + ":" + std::string(compat_class_name(check.compat_class)) +
                " (from " + peer + ")");
  const std::optional<std::string> product = cache.staged_product_version();
  const std::string label = product ? "v" + *product : "(release " + v + ")";
  (void)cache.record_outcome("staged");

  // An empty gate means no notice: either updates apply without consent or no live session could
  // show it.
  const std::optional<std::string> gate =
      full_auto_update_ ? std::nullopt : newest_live_session(owlery_);
  const SubnetView view{subnet_pairs(pass.subnets), store::VisibilityStore::load(visibility_)};
  auto notifs = store::NotifStore::open(notifs_db_);
  // By now the release is staged and its outcome recorded, so this error reaches the pump without
  // undoing either.
  if (!notifs) return Err{IoError::make(IoKind::Other, notifs.error().to_string())};
  // The notice surfaces among this pump's sessions, against the data home's registries and key.
  NotifPlaces places = NotifPlaces::under(registry_->home().root());
  places.owlery = owlery_;
  const SurfaceScope scope{view, places, *logger_};
  const uint64_t now_ms = wall_->now_ms();
  // The epoch lock is held while the notice is raised. It is the last of the host's three locks,
  // so nothing called in here may take the heard or registries lock.
  auto raised = registry_->with_epoch_store([&](store::EpochCounter& epoch) {
    return notify_update_available(gate, label, *notifs, registry_->node_id(), epoch, subnet, scope,
                                   now_ms);
  });
  // A notice that could not be raised is only logged; the staging still counts as a success for
  // this peer.
  if (!raised) logger_->line("UPDATE_NOTIF_FAIL:" + raised.error());
  return {};
}

}  // namespace qel::daemon
