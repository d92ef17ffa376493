// What a peer can make a daemon hold, played against the daemon's real wiring (its network host,
// broker, dispatcher and every peer-service host): streams left in the table, unread data,
// threads held by streams that never end or answers that are never read. Each is bounded, and
// while strangers and busy members hold what they may, another member is still served.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/daemon/testing/inbound_daemon.hpp"
#include "qel/store/data_home.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using testing::InboundDaemon;
using testing::InboundDaemonOptions;
using testing::PeerNode;

const std::string kProbe = R"({"kind":"request","serve_probe":"s1"})"
                           "\n";
const std::string kWanLine = R"({"target":"nobody","op_id":1,"from":"x","body":"hi"})"
                             "\n";

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + 20s;
}

size_t inbound_streams(net::NetHost& host) {
  size_t n = 0;
  for (const auto& s : host.list_streams())
    if (!s.initiated_locally) ++n;
  return n;
}

// ---- streams left in the table ------------------------------------------------------------

// A peer that goes on sending after it was answered leaves bytes nobody will read. Once its
// answer is sent and its connection gone, the stream leaves the table all the same.
TEST(PeerHolds, StreamsAnsweredAndLeftGoWithWhatWasNotRead) {
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path());
  PeerNode stranger(daemon.addr());
  std::vector<PeerNode::Stream> streams;
  for (int i = 0; i < 50; ++i) streams.push_back(stranger.open(kProbe));
  for (const auto& s : streams) ASSERT_TRUE(PeerNode::answer_by(s, soon()).has_value());
  // Answered; now one byte more, and the stream's end.
  for (const auto& s : streams) (void)stranger.try_send(s, "x", true);
  stranger.leave();
  EXPECT_TRUE(eventually([&] { return inbound_streams(daemon.net()) == 0; }))
      << inbound_streams(daemon.net()) << " streams stayed";
}

// ---- data nobody reads ----------------------------------------------------------------------

// A peer answered and done with keeps pouring data in. Nobody will read it: the daemon stops
// taking it (the peer's sends wait on flow control, or fail), and none of it is kept once the
// peer has gone.
TEST(PeerHolds, DataNobodyReadsIsBoundedAndReleased) {
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path());
  PeerNode stranger(daemon.addr());
  constexpr int kStreams = 4;
  const std::string piece(1 << 20, 'z');
  std::vector<PeerNode::Stream> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(stranger.open(kProbe));
  for (const auto& s : streams) ASSERT_TRUE(PeerNode::answer_by(s, soon()).has_value());
  stranger.net().set_op_bound(300ms);
  for (int round = 0; round < 8; ++round)
    for (const auto& s : streams) (void)stranger.try_send(s, piece, false);
  EXPECT_LE(daemon.net().buffered_bytes(), 8u << 20);
  stranger.leave();
  EXPECT_TRUE(eventually([&] { return daemon.net().buffered_bytes() == 0; }))
      << daemon.net().buffered_bytes() << " bytes kept";
}

// ---- answers nobody reads ------------------------------------------------------------------

// A member asks for files and never reads the answers. Each fetch's send waits on flow control
// until the broker's bound; the host then learns its send failed and ends at once, so no stream
// thread stays behind, and the failure is reported rather than a transfer that never arrived.
TEST(PeerHolds, AnswersNobodyReadsEndTheirHostsAtTheSendBound) {
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path(), {.op_bound = 300ms});
  std::filesystem::create_directories(daemon.home().transfers_dir());
  {
    std::ofstream big(daemon.home().transfers_dir() / "big", std::ios::binary);
    const std::string mib(1 << 20, 'b');
    for (int i = 0; i < 16; ++i) big << mib;
  }
  testing::SilentPeer member(daemon.addr());
  daemon.add_member(member.id());
  constexpr int kFetches = 4;
  for (int i = 0; i < kFetches; ++i)
    member.open(R"({"kind":"fetch","path":"big","xfer_id":"f)" + std::to_string(i) +
                R"(","endpoint":"e"})"
                "\n");
  ASSERT_TRUE(eventually([&] { return daemon.dispatcher().counts().workers.running > 0; }));
  EXPECT_TRUE(eventually([&] { return daemon.dispatcher().counts().workers.running == 0; }))
      << daemon.dispatcher().counts().workers.running << " stream threads still held";
  size_t failed = 0;
  for (const std::string& line : daemon.log().lines())
    if (line.find(":Failed(") != std::string::npos) ++failed;
  EXPECT_EQ(failed, size_t{kFetches}) << "every fetch is reported as failed, none as sent";
}

// ---- streams that never end -----------------------------------------------------------------

// One member holds 64 feeds open, a stranger 64 more, and 40 first lines never complete. Another
// member's serve probe, registry feed and branch sync are each answered while all of that is
// still held.
TEST(PeerHolds, StreamsThatNeverEndLeaveAnotherMemberServed) {
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path());
  PeerNode busy(daemon.addr());
  PeerNode stranger(daemon.addr());
  PeerNode other(daemon.addr());
  daemon.add_member(busy.id());
  daemon.add_member(other.id());
  std::vector<PeerNode::Stream> held;
  for (int i = 0; i < 64; ++i) held.push_back(busy.open(kWanLine));
  for (int i = 0; i < 64; ++i) held.push_back(stranger.open(kWanLine));
  for (int i = 0; i < 20; ++i) held.push_back(busy.open(R"({"kind":"requ)"));
  for (int i = 0; i < 20; ++i) held.push_back(stranger.open(R"({"kind":"requ)"));
  ASSERT_TRUE(eventually([&] {
    return daemon.dispatcher().counts().workers.long_lived == StreamShares{}.long_lived_per_remote;
  })) << "the busy member's feeds fill its long-lived share";

  const auto started = std::chrono::steady_clock::now();
  auto probe = other.open(kProbe, true);
  auto feed = other.open(R"({"subnet":"s1","node":")" + other.id() +
                             R"(","label":"other","epoch":1})"
                             "\n",
                         true);
  auto sync = other.open(R"({"kind":"request","sync_id":"q1","refs":[],"have_tips":{}})"
                         "\n",
                         true);
  for (const auto* s : {&probe, &feed, &sync}) {
    const auto answer = PeerNode::answer_by(*s, soon());
    ASSERT_TRUE(answer.has_value()) << "not answered while the others hold their streams";
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(daemon.dispatcher().counts().workers.long_lived, StreamShares{}.long_lived_per_remote)
      << "answered while the busy member's feeds were still held";
  std::printf(
      "PEER_HOLDS: three requests of another member answered in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A feed read to its end that goes quiet is given up after its idle time, and reported.
TEST(PeerHolds, AFeedThatGoesQuietIsGivenUp) {
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path(), {.tune = [](DispatchConfig& c) { c.feed_idle = 200ms; }});
  PeerNode member(daemon.addr());
  daemon.add_member(member.id());
  auto feed = member.open(R"({"subnet":"s1","node":")" + member.id() +
                          R"(","label":"m","epoch":1})"
                          "\n");
  EXPECT_TRUE(PeerNode::answer_by(feed, soon()).has_value()) << "the daemon ended the stream";
  EXPECT_TRUE(
      eventually([&] { return daemon.log().contains("no data on the stream for 200 ms"); }));
}

}  // namespace
}  // namespace qel::daemon
