/*
 * Builds the handler that serves an inbound sync stream, opening the context store and loading the
 * membership files inside the call, so that changes on disk count from the next stream on.
 */
#include "qel/daemon/sync/sync_route.hpp"

#include "qel/daemon/sync/sync_serve.hpp"

namespace qel::daemon {

SyncRouteFiles sync_route_files(const std::filesystem::path& home) {
  return {home / "tracked", MembershipFiles::in(home / "identity")};
}

InboundHandler sync_route(std::optional<SyncRouteFiles> files) {
  return [files = std::move(files)](InboundCall& call) {
    const SyncRouteFiles paths = files ? *files : sync_route_files(call.home.root());
    auto context = store::ContextStore::open(paths.context_root);
    // Returns before the stream is served, so no record is sent from here.
    if (!context) return DispatchOutcome::failed(context.error().message);
    const SyncAccessView view = SyncAccessView::load(paths.membership);
    return DispatchOutcome::from(
        serve_sync_on(call.stream, call.remote, *context, view, call.dirs.scratch));
  };
}

}  // namespace qel::daemon
