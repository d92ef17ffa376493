#pragma once
// The notification feed as the inbound dispatcher's NotifFeed route: streams whose first record
// is a row are taken into the notification store and what is new surfaced.

#include <memory>
#include <optional>

#include "qel/base/clock.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/notif/feed_intake.hpp"

namespace qel::daemon {

// The handler to install as InboundRoute::NotifFeed. Without files, those of the dispatcher's
// data home are used, resolved at every stream; without a clock, the wall clock.
InboundHandler notif_feed_route(std::optional<NotifFeedFiles> files = std::nullopt,
                                std::shared_ptr<const Clock> clock = nullptr);

}  // namespace qel::daemon
