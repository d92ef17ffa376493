/*
 * Builds the handler that, for each stream, settles the file paths, sets up the cache, loads the
 * roster and passes them to serve_release_on, whose result becomes the dispatch outcome.
 */
#include "qel/daemon/release/release_route.hpp"

#include "qel/daemon/release/serve.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

ReleaseRouteFiles release_route_files(const std::filesystem::path& identity_dir) {
  return {identity_dir / "roster.json", identity_dir / "release-keys.json"};
}

InboundHandler release_route(std::optional<ReleaseRouteFiles> files) {
  return [files = std::move(files)](InboundCall& call) {
    // Captured files win over the call's home; these locals last until serve_release_on has
    // returned.
    const ReleaseRouteFiles paths = files ? *files : release_route_files(call.home.identity_dir());
    const ReleaseCache cache = ReleaseCache::at(call.dirs.releases);
    const store::RosterStore roster = store::RosterStore::load(paths.roster);
    const ReleaseServeContext context{cache, roster, paths.keys_file, call.logger};
    return DispatchOutcome::from(serve_release_on(call.stream, call.remote, context));
  };
}

}  // namespace qel::daemon
