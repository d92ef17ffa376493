#pragma once
// Surfacing a notification: to the one most recently active session that may see its subnet.
// A local session is handed the notify EVENT through local message delivery, recorded as a
// seer, and the row's surfacing time is stamped; every hosted shell of the session whose
// adapter has a notification renderer is started once with the row's fields. A session on
// another machine gets the row through the notification feed, whose intake surfaces it there.
//
// Renderers run the adapter's command template as an argument vector: each substituted value
// (the peer-supplied body, sender and ids) is one argument, no shell ever sees them, and a value
// holding NUL is refused.
//
// Nothing is kept between calls; every call reads the files it needs. No lock spans choosing,
// delivering and marking: two callers surfacing one row at once may both deliver it, and the
// store's transactions keep the seen set and the surfacing time consistent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/logger.hpp"
#include "qel/base/result.hpp"
#include "qel/daemon/notif/notif_places.hpp"
#include "qel/daemon/notif/subnet_view.hpp"
#include "qel/daemon/notif/surface_target.hpp"
#include "qel/msg/delivery.hpp"
#include "qel/store/notif.hpp"

namespace qel::daemon {

using store::NotifRow;
using store::NotifStore;

struct SurfaceOutcome {
  // Handed to a local session.
  struct Surfaced {
    std::string session;
    msg::DeliveryOutcome delivery;
    bool operator==(const Surfaced&) const = default;
  };
  // The winner lives on another machine; nothing was done here.
  struct Remote {
    std::string endpoint;
    std::string node;
    bool operator==(const Remote&) const = default;
  };
  // No session may see the subnet; nothing was done.
  struct NoTarget {
    bool operator==(const NoTarget&) const = default;
  };

  std::variant<Surfaced, Remote, NoTarget> value;
  bool operator==(const SurfaceOutcome&) const = default;
};

struct ResurfaceEntry {
  enum class Kind { Resurfaced, AlreadySeen, Throttled, Hidden };
  std::string notif_id;
  Kind kind = Kind::Hidden;
  std::optional<msg::DeliveryOutcome> delivery;  // Resurfaced only
  bool operator==(const ResurfaceEntry&) const = default;
};

// What surfacing reads and where it reports.
struct SurfaceScope {
  const SubnetView& view;
  const NotifPlaces& places;
  Logger& logger;  // "NOTIF_SHELL_RENDER_DROP:" lines
};

// <EVENT type="notify" from="…" notif_id="…" subnet="…">body</EVENT>
std::string render_notify_event(const NotifRow& row);

// Starts the notification renderer of each hosted shell of `owner` whose adapter (found in
// `adapters` by the shell's name) is a shell adapter with a notif session role; the number
// started. A renderer that cannot start is reported as
// "NOTIF_SHELL_RENDER_DROP:<notif_id>:<adapter>: <error>" and skipped. No shells, no adapter
// listing.
size_t render_notif_to_shells(const std::filesystem::path& owlery,
                              const std::filesystem::path& adapters, std::string_view owner,
                              const NotifRow& row, Logger& logger);

// Chooses the row's target and, for a local session, delivers, marks it seen and surfaced at
// `now_ms`, and starts its renderers. Errors: "deliver: …" (the message could be neither
// delivered nor spooled; nothing is marked, so the row can surface again), "mark seen: …",
// "touch surfaced: …".
Result<SurfaceOutcome, std::string> surface_notif(NotifStore& store, const NotifRow& row,
                                                  const SurfaceScope& scope,
                                                  std::string_view own_id,
                                                  const RegistryMap& registries, uint64_t now_ms);

// Hands `session` the undismissed rows of every subnet of the view, oldest first, that it may
// see and has not seen, unless a row was surfaced less than `interval_ms` ago. One entry per row
// examined. Errors ("undismissed: …" and those of surface_notif) end the whole call.
Result<std::vector<ResurfaceEntry>, std::string> resurface_undismissed(NotifStore& store,
                                                                       std::string_view session,
                                                                       const SurfaceScope& scope,
                                                                       uint64_t now_ms,
                                                                       uint64_t interval_ms);

}  // namespace qel::daemon
