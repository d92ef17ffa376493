/*
 * Builds the handler that runs serve_notif_feed for an inbound call; the handler owns its files
 * and a share of the clock, so both outlast this function and serve later calls.
 */
#include "qel/daemon/notif/notif_feed_route.hpp"

namespace qel::daemon {

InboundHandler notif_feed_route(std::optional<NotifFeedFiles> files,
                                std::shared_ptr<const Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  return [files = std::move(files), clock = std::move(clock)](InboundCall& call) {
    const NotifFeedFiles paths = files ? *files : NotifFeedFiles::under(call.home.root());
    return serve_notif_feed(call.stream, call.remote, paths, *clock, call.logger);
  };
}

}  // namespace qel::daemon
