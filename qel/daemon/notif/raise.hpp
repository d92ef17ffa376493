#pragma once
// Raising a notification: a new row of the notification store, numbered by this node's epoch
// counter, surfaced at once. And the consent notice that announces an update ready to apply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"
#include "qel/daemon/notif/surface.hpp"
#include "qel/store/epoch.hpp"

namespace qel::daemon {

// The web address of the product's public release listing, named in the consent notice.
inline constexpr std::string_view kReleaseListingUrl = "https://qel-core.example/releases";

struct RaisedNotif {
  NotifRow row;
  SurfaceOutcome outcome;
};

// Creates the row "<node_id>:<next epoch>" and surfaces it against the registries in
// scope.places.registry_dir, as the node whose key is at scope.places.node_key. Errors:
// "notif produce: …" (nothing created), or surfacing's (the row stays stored).
Result<RaisedNotif, std::string> raise_notif(NotifStore& store, std::string_view node_id,
                                             store::EpochCounter& epoch, std::string_view subnet,
                                             std::string_view kind, std::string_view from_id,
                                             std::string_view body, const SurfaceScope& scope,
                                             uint64_t now_ms);

// The consent notice's body for an offered version.
std::string update_available_body(std::string_view version,
                                  std::string_view listing = kReleaseListingUrl);

// Raises the notice of kind "consent" from "qel-update" when `gate` is present (the update step
// passes the session that would see it); nothing at all when it is absent.
Result<std::optional<RaisedNotif>, std::string> notify_update_available(
    const std::optional<std::string>& gate, std::string_view version, NotifStore& store,
    std::string_view node_id, store::EpochCounter& epoch, std::string_view subnet,
    const SurfaceScope& scope, uint64_t now_ms);

}  // namespace qel::daemon
