#pragma once
// Branch sync as the inbound dispatcher's Sync route: streams whose first record is a sync
// request are served from the context store, against a membership view read afresh for every
// stream, with bundles in the dispatcher's scratch directory.

#include <filesystem>
#include <optional>

#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/notif/subnet_view.hpp"

namespace qel::daemon {

struct SyncRouteFiles {
  std::filesystem::path context_root;  // the context store's root (the home's tracked)
  MembershipFiles membership;
};

// The files of the data home at `home`.
SyncRouteFiles sync_route_files(const std::filesystem::path& home);

// The handler to install as InboundRoute::Sync. Without files, those of the dispatcher's data
// home are used, resolved at every stream. A context store that cannot be opened fails the stream.
InboundHandler sync_route(std::optional<SyncRouteFiles> files = std::nullopt);

}  // namespace qel::daemon
