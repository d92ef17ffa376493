#pragma once
// Release propagation as the inbound dispatcher's Update route: streams whose first record is a
// query or a status query are served from the release cache in the dispatcher's releases
// directory, against the roster and the keys file of the daemon's data home.

#include <filesystem>
#include <optional>

#include "qel/daemon/inbound/inbound_routes.hpp"

namespace qel::daemon {

struct ReleaseRouteFiles {
  std::filesystem::path roster;     // identity/roster.json
  std::filesystem::path keys_file;  // identity/release-keys.json
};

// The files of the data home whose identity directory is given.
ReleaseRouteFiles release_route_files(const std::filesystem::path& identity_dir);

// The handler to install as InboundRoute::Update. Without files, those of the dispatcher's
// data home are used, resolved at every stream. The roster is read afresh for every stream.
InboundHandler release_route(std::optional<ReleaseRouteFiles> files = std::nullopt);

}  // namespace qel::daemon
