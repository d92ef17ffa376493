// What a peer can make a daemon hold, played against the daemon's real wiring (its network host,
// broker, dispatcher and every peer-service host): streams left in the table, unread data,
// threads held by streams that never end or answers that are never read. Each is bounded, and
// while strangers and busy members hold what they may, another member is still served.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "qel/daemon/testing/inbound_daemon.hpp"
#include "qel/net/quic/quic_endpoint.hpp"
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
  PeerNode stranger(daemon);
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
  PeerNode stranger(daemon);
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

}  // namespace
}  // namespace qel::daemon
