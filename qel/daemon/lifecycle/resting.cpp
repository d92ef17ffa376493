/*
 * Moves a session between rest states and sets off what follows from the move. An event takes the
 * session's lock, reads the record, asks the step function for the next state and writes it back.
 * With the lock released, a woken session gets its hand-off, shells are closed or relaunched, and
 * an advertisement is requested. Trigger and shell problems in that last part go to the log and do
 * not undo the stored edge.
 */
#include "qel/daemon/lifecycle/resting.hpp"

#include "qel/base/debug_quote.hpp"
#include "qel/daemon/lifecycle/trigger_files.hpp"
#include "qel/store/info.hpp"
#include "qel/store/marker_file.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace {

// An hour between two surfacings of one notification to one session.
constexpr uint64_t kResurfaceIntervalMs = 3'600'000;

}  // namespace

std::optional<RestEvent> parse_rest_event(std::string_view text) {
  if (text == "suspend") return RestEvent::Suspend;
  if (text == "wake") return RestEvent::Wake;
  return std::nullopt;
}

std::optional<uint64_t> effective_auto_suspend_delay(std::optional<uint64_t> own,
                                                     std::optional<uint64_t> fallback) {
  // An own delay of 0 still beats the fallback: own 0 with fallback 60000 gives none, so a session
  // can opt out of the daemon's delay.
  std::optional<uint64_t> delay = own ? own : fallback;
  if (delay && *delay == 0) return std::nullopt;
  return delay;
}

// A pure function of its arguments, with no clock or file access, so the caller must hold the lock
// that keeps `from` current.
std::optional<RestState> rest_step(RestState from, std::optional<uint64_t> dormant_since_ms,
                                   RestEvent event, uint64_t now_ms,
                                   std::optional<uint64_t> delay_ms) {
  switch (from) {
    case RestState::Active:
      if (event == RestEvent::Detach || event == RestEvent::Shift) return RestState::Dormant;
      if (event == RestEvent::Suspend) return RestState::Suspended;
      return std::nullopt;
    case RestState::Dormant:
      if (event == RestEvent::Suspend) return RestState::Suspended;
      if (event == RestEvent::Wake) return RestState::Active;
      if (event == RestEvent::AutoSuspendTick && delay_ms && *delay_ms > 0 && dormant_since_ms) {
        // A clock that stepped back counts as no time passed instead of wrapping to a huge number.
        // With since 1000 and delay 60000, a tick at 61000 suspends the session and one at 60999
        // does not.
        const uint64_t dormant_for = now_ms > *dormant_since_ms ? now_ms - *dormant_since_ms : 0;
        if (dormant_for >= *delay_ms) return RestState::Suspended;
      }
      return std::nullopt;
    case RestState::Suspended:
      if (event == RestEvent::Wake) return RestState::Active;
      return std::nullopt;
  }
  return std::nullopt;
}

RestStates::RestStates(Config config, store::DataHome home)
    : config_(std::move(config)), home_(std::move(home)) {
  // Filled in once here, so the methods below use the clock and the logger without checking for
  // null.
  if (!config_.clock) config_.clock = std::make_shared<SystemClock>();
  config_.logger = or_stderr(std::move(config_.logger));
}

Result<std::optional<RestEdge>, std::string> RestStates::apply_rest_event(
    std::string_view name, RestEvent event, uint64_t now_ms,
    std::optional<uint64_t> default_delay_ms) {
  // Names come from peers: one that is no session name has no session directory.
  if (!store::check_session_name(name).ok()) return Err{std::string(kNotAHostedPerch)};
  const auto dir = store::session_dir(home_.owlery_dir(), name);
  // Taken before the wait for the lock, so a session's dormant time starts when the event arrived,
  // not when the lock came free.
  const uint64_t clock = config_.clock->now_ms();
  // Looked at before locking, so no lock file is left where no session lives.
  if (!store::read_info(dir)) return Err{std::string(kNotAHostedPerch)};

  RestEdge edge;
  {
    auto lock = store::lock_session_info(dir, config_.info_lock_wait);
    if (!lock.ok()) {
      // Held elsewhere for good: the state cannot be persisted.
      if (lock.error().kind == IoKind::TimedOut)
        return Err{"persist rest state: " + lock.error().message};
      return Err{std::string(kNotAHostedPerch)};
    }
    // Read again because another event may have changed the record while this one waited; the
    // earlier read only showed that a session exists.
    auto info = store::read_info(dir);
    if (!info) return Err{std::string(kNotAHostedPerch)};

    // A record with no rest state, or with text that names none, counts as Active, so a Wake on it
    // changes nothing.
    const RestState from = info->rest_state
                               ? parse_rest_state(*info->rest_state).value_or(RestState::Active)
                               : RestState::Active;
    const auto delay = effective_auto_suspend_delay(info->auto_suspend_after_ms, default_delay_ms);
    const auto to = rest_step(from, info->dormant_since_ms, event, now_ms, delay);
    // Leaving here releases the lock and skips the write and all side effects.
    if (!to) return std::optional<RestEdge>();
    edge = RestEdge{from == RestState::Active && *to != RestState::Active, from, *to};

    // Made under the session's lock, so it must never wait: a failure is ignored.
    if (edge.left_active) (void)store::touch_marker_file(dir / ".more-done", 0644);
    info->rest_state = std::string(rest_state_name(*to));
    // Stamped from the configured clock, not from now_ms, which serves only the step decision.
    // Leaving Dormant clears it, so a later dormant spell cannot inherit an old start time.
    info->dormant_since_ms =
        *to == RestState::Dormant ? std::optional<uint64_t>(clock) : std::nullopt;
    auto persisted = store::write_info(dir, *info, config_.info_lock_wait);
    if (!persisted.ok()) return Err{"persist rest state: " + persisted.error().message};
  }

  // This includes Dormant to Active as well as Suspended to Active. It runs before the shells are
  // relaunched.
  if (edge.to == RestState::Active) wake_handoff(name);
  cascade_shells(name, edge);
  // Asked for after each stored edge, including Active to Dormant, which leaves the shells alone.
  report_trigger("advertise-now", request_advertise_now(home_.identity_dir()));
  return std::optional<RestEdge>(edge);
}

void RestStates::wake_handoff(std::string_view name) {
  // The clock is read afresh, since waiting for the lock may have made the event's own time stale.
  if (config_.resurface) config_.resurface(name, config_.clock->now_ms());
  report_trigger("sync-pull-now", request_sync_pull_now(home_.identity_dir()));
}

void RestStates::report_trigger(std::string_view trigger, const IoStatus& requested) {
  if (requested.ok()) return;
  config_.logger->line("TRIGGER_WARN:" + std::string(trigger) + ": " +
                       line_safe(requested.error().message));
}

void RestStates::cascade_shells(std::string_view name, const RestEdge& edge) {
  const bool suspend = edge.to == RestState::Suspended;
  const bool wake = edge.to == RestState::Active && edge.from != RestState::Active;
  // Going dormant is neither case, so shells keep running; returning here also avoids listing the
  // adapters for nothing.
  if ((!suspend && !wake) || !config_.cascade) return;
  const auto catalog_dir = home_.adapters_dir();
  const auto adapters = runtime::list_adapters(catalog_dir, *config_.logger);
  for (const std::string& warning :
       config_.cascade(home_.owlery_dir(), name, adapters, catalog_dir, suspend, wake)) {
    // A shell that fails costs one log line each time and does not fail the event.
    config_.logger->line("SHELL_CASCADE_WARN:" + line_safe(name) + ": " + line_safe(warning));
  }
}

}  // namespace qel::daemon
