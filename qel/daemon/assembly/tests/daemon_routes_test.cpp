// The daemon's route table holds a host for every peer service that has one, and nothing for
// the others, whose streams the dispatcher refuses.
#include "qel/daemon/assembly/daemon_routes.hpp"

#include <gtest/gtest.h>

namespace qel::daemon {
namespace {

TEST(DaemonRoutes, EveryBuiltHostIsInTheTable) {
  const InboundRoutes routes = daemon_inbound_routes({std::make_shared<NullLogger>(), {}});
  for (InboundRoute route :
       {InboundRoute::RegistryFeed, InboundRoute::NotifFeed, InboundRoute::Sync,
        InboundRoute::Update, InboundRoute::WanFeed, InboundRoute::ServeProbe, InboundRoute::Rest,
        InboundRoute::Attach, InboundRoute::Xfer, InboundRoute::ShellLink}) {
    EXPECT_NE(routes.find(route), nullptr) << inbound_route_name(route);
  }
  EXPECT_EQ(routes.find(InboundRoute::Unknown), nullptr);
}

}  // namespace
}  // namespace qel::daemon
