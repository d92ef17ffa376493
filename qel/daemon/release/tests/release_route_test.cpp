// Release propagation through the server's inbound dispatcher: the Update route serves what the
// puller asks for, and what it serves is reported as served.
#include "qel/daemon/release/release_route.hpp"

#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/release/tests/propagation_fixture.hpp"

namespace qel::daemon::release_test {
namespace {

class UpdateRoute : public Propagation {
 protected:
  void SetUp() override {
    DaemonDispatch dispatch;
    dispatch.routes.emplace().set(InboundRoute::Update,
                                  release_route(release_route_files(server_home() / "identity")));
    dispatch.config.dirs = {server_home() / "owlery", server_home() / "releases",
                            server_home() / "scratch"};
    dispatch.config.tick = 5ms;
    dispatch.config.logger = dispatch_log_;
    dispatch.config.roster = server_home() / "identity" / "roster.json";
    ASSERT_TRUE(server_.daemon().start_dispatch(std::move(dispatch)).ok());
  }
  void TearDown() override { stop_dispatcher(); }
  void stop_dispatcher() { (void)server_.daemon().stop_dispatch(); }
  void save_roster() { ASSERT_TRUE(roster_.save(server_home() / "identity" / "roster.json").ok()); }

  std::shared_ptr<MemoryLogger> dispatch_log_ = std::make_shared<MemoryLogger>();
};

TEST_F(UpdateRoute, AMemberPullsThroughTheDispatcherAndAStrangerIsRefused) {
  stage_on_server(3, "artifact through the dispatcher");
  save_roster();
  EXPECT_EQ(text_of(pull()), "UpToDate");  // not in the roster yet
  EXPECT_FALSE(puller_cache().staged());

  admit_puller();
  save_roster();
  EXPECT_EQ(text_of(pull()),
            "Staged(CompatCheck { brain_ipc_version: 1, broker_resource_abi: 1, class: "
            "BrainOnly })");
  EXPECT_EQ(puller_cache().staged_version(), 3u);
  // Both streams were served: the dispatcher reported nothing.
  stop_dispatcher();
  EXPECT_EQ(dispatch_log_->lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qel::daemon::release_test
