#pragma once
// Rest states of hosted sessions: a session is Active, Dormant or Suspended, kept in its
// info.json. Events from the attach host (Wake, Detach), the registry feed (Shift) and the rest
// host (Suspend, Wake) step the state machine; a real edge is persisted and followed by its
// side effects: the ".more-done" marker when the session leaves Active, the wake hand-off
// (pending notifications, a sync pull at the pump's next turn) when it becomes Active, the
// suspension or relaunch of its shells, and an advertisement at the pump's next turn.
//
// One event steps one state: the session's ".info.lock" is held from reading the state to
// persisting the new one, so two events never both step from the same state. The side effects
// run after the lock is released. A lock held elsewhere for longer than the configured wait
// fails the event instead of stalling it. A trigger request that finds something else than its
// own empty file under the trigger's name is reported as "TRIGGER_WARN:<trigger>: <error>".
//
// Nothing in this executable sends AutoSuspendTick on its own; the daemon's own entry, which is
// not part of it, is where a timer would. The step table and the delay rule below bind any.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/result.hpp"
#include "qel/daemon/lifecycle/rest_state.hpp"
#include "qel/runtime/adapter_catalog.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/lock_wait.hpp"

namespace qel::daemon {

enum class RestEvent : uint8_t {
  Detach = 0,           // the live attachment ended
  Shift = 1,            // the endpoint became active on another node
  Suspend = 2,          // explicit suspend
  AutoSuspendTick = 3,  // suspend a session dormant for long enough
  Wake = 4,             // explicit wake, or an attachment began
};

// A rest request's event text: "suspend" or "wake"; anything else is no event.
std::optional<RestEvent> parse_rest_event(std::string_view text);

// A real transition: `to` always differs from `from`.
struct RestEdge {
  bool left_active = false;
  RestState from = RestState::Active;
  RestState to = RestState::Active;
  bool operator==(const RestEdge&) const = default;
};

// The session's own delay when it has one, else the caller's; 0 from either means none.
std::optional<uint64_t> effective_auto_suspend_delay(std::optional<uint64_t> own,
                                                     std::optional<uint64_t> fallback);

// The step table; none when the event changes nothing.
//             Detach   Shift    Suspend    AutoSuspendTick              Wake
//   Active    Dormant  Dormant  Suspended  -                            -
//   Dormant   -        -        Suspended  Suspended once now - since   Active
//                                          >= delay (saturating)
//   Suspended -        -        -          -                            Active
std::optional<RestState> rest_step(RestState from, std::optional<uint64_t> dormant_since_ms,
                                   RestEvent event, uint64_t now_ms,
                                   std::optional<uint64_t> delay_ms);

inline constexpr std::string_view kNotAHostedPerch =
    "info.json absent or unreadable — not a hosted perch";

class RestStates {
 public:
  // Closes (close) or relaunches (relaunch) the owner's shells; one warning text per failure.
  using ShellCascade = std::function<std::vector<std::string>(
      const std::filesystem::path& owlery, std::string_view owner,
      const std::vector<runtime::LoadedAdapter>& adapters, const std::filesystem::path& catalog_dir,
      bool close, bool relaunch)>;
  // Hands a woken session the undismissed notifications it has not seen (at most one surfacing
  // per hour for each); results and failures are its own.
  using Resurface = std::function<void(std::string_view session, uint64_t now_ms)>;

  struct Config {
    ShellCascade cascade;
    Resurface resurface;                 // none: the hand-off only asks for a sync pull
    std::shared_ptr<const Clock> clock;  // the wall clock when none
    LoggerPtr logger;                    // standard error when none
    // How long an event waits for the session's lock (and the record write's) before it
    // fails: whoever holds it for good does not stall the session's events with it.
    std::chrono::milliseconds info_lock_wait = store::kLockWait;
  };

  // The sessions are those of `home`.
  RestStates(Config config, store::DataHome home);

  // Steps the session named `name` (a session directory of the data home) by
  // `event`. `now_ms` matters for AutoSuspendTick only; `default_delay_ms` is the daemon's
  // auto-suspend delay, overridden by the session's own. An error text when the session has no
  // readable info.json (or its name is no session name) or the new state cannot be persisted;
  // otherwise the edge, or none when nothing changed (and nothing was written).
  Result<std::optional<RestEdge>, std::string> apply_rest_event(
      std::string_view name, RestEvent event, uint64_t now_ms,
      std::optional<uint64_t> default_delay_ms);

  const store::DataHome& home() const { return home_; }

 private:
  void wake_handoff(std::string_view name);
  void report_trigger(std::string_view trigger, const IoStatus& requested);
  void cascade_shells(std::string_view name, const RestEdge& edge);

  Config config_;
  store::DataHome home_;
};

}  // namespace qel::daemon
