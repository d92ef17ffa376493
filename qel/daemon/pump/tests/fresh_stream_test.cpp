// The streams the pump pushes records on, over real network hosts: nothing on the pump's side
// reads them, yet once the peer has read and ended one it leaves both hosts' stream tables, and
// once the pump has gone it leaves the pushing side at once.
#include <gtest/gtest.h>

#include "qel/daemon/pump/pump_step.hpp"
#include "qel/daemon/pump/tests/two_daemons.hpp"

namespace qel::daemon::pump_test {
namespace {

const std::string kFeedLine = R"({"subnet":"s","instance":null})"
                              "\n";

// Pushes one feed line to every peer once, at the pump's first pass.
class PushOnce final : public PumpStep {
 public:
  std::chrono::milliseconds period() const override { return std::chrono::hours(1); }
  bool forced_now() override { return false; }
  void prepare(const PumpPass&) override {}
  IoStatus run_for_peer(PumpPeerLink& link, const std::string&, const std::string&,
                        const PumpPass&) override {
    return link.send_on_fresh_stream(kFeedLine);
  }
};

class FreshStreamTest : public TwoDaemons {};

TEST_F(FreshStreamTest, APushedStreamLeavesBothHostsOnceThePeerHasEndedIt) {
  membership("none");
  std::atomic<int> served{0};
  InboundRoutes routes;
  routes.set(InboundRoute::RegistryFeed, [&](InboundCall& call) {
    auto line = call.stream.next_line();
    if (line.ok() && *line && **line + "\n" == kFeedLine) ++served;
    return DispatchOutcome::served("read");
  });
  start_dispatcher(std::move(routes));
  PumpSteps steps;
  steps.push_back(std::make_unique<PushOnce>());
  start_pump(std::move(steps));

  ASSERT_TRUE(eventually([&] { return served == 1; }));
  // The dispatcher ends every stream it served; the pump, still running, never reads its own.
  EXPECT_TRUE(eventually([&] { return a_.host().list_streams().empty(); }))
      << a_.host().list_streams().size() << " stream(s) left on the pushing side";
  EXPECT_TRUE(eventually([&] { return b_.host().list_streams().empty(); }))
      << b_.host().list_streams().size() << " stream(s) left on the serving side";
  EXPECT_TRUE(stop_pump().ok());
  EXPECT_FALSE(log_->contains("PUMP_PEER_FAIL"));
}

TEST_F(FreshStreamTest, APushedStreamLeavesThePushingHostAlsoWhenThePumpStoppedBeforeItsEnd) {
  membership("none");
  std::atomic<bool> read{false};
  std::atomic<bool> pump_gone{false};
  InboundRoutes routes;
  routes.set(InboundRoute::RegistryFeed, [&](InboundCall& call) {
    (void)call.stream.next_line();
    read = true;
    // The stream is ended only once nothing on the pushing side follows it any more.
    (void)eventually([&] { return pump_gone.load(); });
    return DispatchOutcome::served("read");
  });
  start_dispatcher(std::move(routes));
  PumpSteps steps;
  steps.push_back(std::make_unique<PushOnce>());
  start_pump(std::move(steps));

  ASSERT_TRUE(eventually([&] { return read.load(); }));
  EXPECT_TRUE(stop_pump().ok());
  ASSERT_TRUE(eventually([&] { return a_.broker().connection_count() == 0; }));
  // Its side finished and nobody following it, nobody would read an answer: it goes though the
  // peer has not ended it yet.
  EXPECT_TRUE(eventually([&] { return a_.host().list_streams().empty(); }))
      << a_.host().list_streams().size() << " stream(s) left on the pushing side";
  pump_gone = true;
  EXPECT_TRUE(eventually([&] { return b_.host().list_streams().empty(); }))
      << b_.host().list_streams().size() << " stream(s) left on the serving side";
}

}  // namespace
}  // namespace qel::daemon::pump_test
