#include "qel/daemon/assembly/daemon_routes.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "qel/daemon/attach/attach_host.hpp"
#include "qel/daemon/inbound/registry_feed.hpp"
#include "qel/daemon/inbound/rest_host.hpp"
#include "qel/daemon/inbound/serve_probe.hpp"
#include "qel/daemon/inbound/wan_feed.hpp"
#include "qel/daemon/lifecycle/resting.hpp"
#include "qel/daemon/linkhost/linkhost.hpp"
#include "qel/daemon/notif/notif_feed_route.hpp"
#include "qel/daemon/notif/notif_places.hpp"
#include "qel/daemon/notif/subnet_view.hpp"
#include "qel/daemon/notif/surface.hpp"
#include "qel/daemon/release/release_route.hpp"
#include "qel/daemon/sync/sync_route.hpp"
#include "qel/daemon/xfer/xfer_host.hpp"

namespace qel::daemon {
namespace {

// A session woken by a peer gets the undismissed notifications it has not seen, each at most
// once an hour. Best effort: what it comes to is not looked at.
RestStates::Resurface resurface_in_home(LoggerPtr logger, store::DataHome home) {
  return [logger, home = std::move(home)](std::string_view session, uint64_t now_ms) {
    auto notifs = NotifStore::open(home.notifs_db_path());
    if (!notifs) return;
    const SubnetView view = SubnetView::load(MembershipFiles::in(home.identity_dir()));
    const NotifPlaces places = NotifPlaces::under(home.root());
    const SurfaceScope scope{view, places, *logger};
    (void)resurface_undismissed(*notifs, session, scope, now_ms, 3'600'000);
  };
}

// A session's move to rest or back reaches its shells through the host that also serves their
// links, so a cascade and a relink start and stop shells alike.
RestStates::ShellCascade cascade_through(std::shared_ptr<ShellHost> shells) {
  return [shells = std::move(shells)](const std::filesystem::path& owlery, std::string_view owner,
                                      const std::vector<runtime::LoadedAdapter>& adapters,
                                      const std::filesystem::path& catalog_dir, bool close,
                                      bool relaunch) {
    return shells->cascade_shells(owlery, owner, adapters, catalog_dir, close, relaunch);
  };
}

// Shells are started and fed through the broker of the daemon these routes serve, under the
// names it was given, which need not be the home's.
ShellHost::Config own_shell_host(const DaemonRouteDeps& deps, const store::DataHome& home,
                                 LoggerPtr logger) {
  auto running = [] { return IoStatus{}; };
  if (deps.broker.name.empty()) return ShellHost::config_for_home(home.root(), running, logger);
  return ShellHost::config_for_broker(home.root(), deps.broker, running, logger);
}

}  // namespace

InboundRoutes daemon_inbound_routes(const DaemonRouteDeps& deps, const store::DataHome& home) {
  const LoggerPtr logger = or_stderr(deps.logger);
  const auto shells =
      deps.shells ? deps.shells : std::make_shared<ShellHost>(own_shell_host(deps, home, logger));
  RestStates::Config rest;
  rest.cascade = cascade_through(shells);
  rest.resurface = resurface_in_home(logger, home);
  rest.logger = logger;

  // One set of rest states for every host that moves sessions to rest or back.
  const auto rest_states = std::make_shared<RestStates>(std::move(rest), home);

  InboundRoutes routes;
  routes.set(InboundRoute::RegistryFeed, registry_feed_handler(rest_states));
  routes.set(InboundRoute::NotifFeed, notif_feed_route());
  routes.set(InboundRoute::Sync, sync_route());
  routes.set(InboundRoute::Update, release_route());
  routes.set(InboundRoute::WanFeed, wan_feed_handler());
  routes.set(InboundRoute::ServeProbe, serve_probe_handler());
  routes.set(InboundRoute::Rest, rest_handler(rest_states));
  routes.set(InboundRoute::Attach, attach_handler(rest_states));
  routes.set(InboundRoute::Xfer, xfer_handler());
  routes.set(InboundRoute::ShellLink, shell_link_handler(shells));
  return routes;
}

}  // namespace qel::daemon
