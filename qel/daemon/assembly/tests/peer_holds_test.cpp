// What a peer can make a daemon hold, played against the daemon's real wiring (its network host,
// broker, dispatcher and every peer-service host): streams left in the table, unread data,
// threads held by streams that never end or answers that are never read. Each is bounded, and
// while strangers and busy members hold what they may, another member is still served.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qel/daemon/testing/inbound_daemon.hpp"
#include "qel/net/host/stream_buffer.hpp"
#include "qel/net/quic/alpn.hpp"
#include "qel/net/quic/endpoint_spec.hpp"
#include "qel/net/quic/quic_endpoint.hpp"
#include "qel/net/records/node_id.hpp"
#include "qel/net/testing/quic_test_support.hpp"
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
  InboundDaemon daemon(dir.path(), {.tune = [](PeerBounds& b) { b.inbound.feed_idle = 200ms; }});
  PeerNode member(daemon.addr());
  daemon.add_member(member.id());
  auto feed = member.open(R"({"subnet":"s1","node":")" + member.id() +
                          R"(","label":"m","epoch":1})"
                          "\n");
  EXPECT_TRUE(PeerNode::answer_by(feed, soon()).has_value()) << "the daemon ended the stream";
  EXPECT_TRUE(
      eventually([&] { return daemon.log().contains("no data on the stream for 200 ms"); }));
}

// ---- one remote against everyone else -----------------------------------------------------

// Streams that carry only the start of a first line, from one key over two connections, opened
// again and again: the key holds its share of the stream table and no more (the rest end at once
// with no reply), and another member's probe is answered while it holds them. A member's share
// is larger than a stranger's, and neither is the table.
TEST(PeerHolds, OneRemoteHoldsItsShareOfTheTableAndTheMembersAreServed) {
  constexpr size_t kTable = 48, kMemberShare = 12, kStrangerShare = 4;
  for (const bool member : {false, true}) {
    SCOPED_TRACE(member ? "a member" : "a stranger");
    test_support::ScratchDir dir;
    InboundDaemon daemon(dir.path(), {.tune = [](PeerBounds& b) {
                           b.net.quotas.host.streams = kTable;
                           b.net.quotas.per_member.streams = kMemberShare;
                           b.net.quotas.per_stranger.streams = kStrangerShare;
                           b.net.quotas.strangers.streams = 2 * kStrangerShare;
                           // The held streams stay for the whole test.
                           b.inbound.first_line.deadline = 600s;
                         }});
    const net::NodeSeed key = net::testing::random_seed();
    PeerNode first(daemon.addr(), key);
    PeerNode second(daemon.addr(), key);
    PeerNode other(daemon.addr());
    daemon.add_member(other.id());
    if (member) daemon.add_member(first.id());
    const size_t share = member ? kMemberShare : kStrangerShare;
    // Of those, a stranger's past its threads are refused by the dispatcher too: strangers
    // never wait for a thread.
    const size_t held = member ? kMemberShare : PeerInboundBounds{}.shares.per_stranger;

    // What the key holds is looked at all along: a stranger's streams past its threads are in
    // the table only until the dispatcher refuses them, which any one look may come after.
    std::atomic<size_t> most{0};
    std::jthread watch([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const size_t now = daemon.net().quotas().use_of(first.id()).streams;
        if (now > most) most = now;
        std::this_thread::sleep_for(1ms);
      }
    });
    size_t opened = 0, ended = 0;
    for (int round = 0; round < 3; ++round) {
      std::vector<PeerNode::Stream> round_streams;
      for (PeerNode* peer : {&first, &second})
        for (int i = 0; i < 20; ++i)
          if (auto s = peer->try_open("{")) round_streams.push_back(std::move(*s));
      opened += round_streams.size();
      const auto bound = std::chrono::steady_clock::now() + 3s;
      for (const auto& s : round_streams) {
        const auto answer = PeerNode::answer_by(s, bound);
        if (!answer) continue;
        EXPECT_EQ(*answer, "") << "refused with no reply";
        ++ended;
      }
    }
    watch.request_stop();
    watch.join();
    // Never more than its share; never fewer than the streams it holds. A member's are all held
    // (they wait for a thread), so it holds its share exactly.
    EXPECT_LE(most, share);
    EXPECT_GE(most, held);
    EXPECT_EQ(ended, opened - held) << "every stream past the share ends at once";

    auto probe = other.open(kProbe, true);
    EXPECT_TRUE(PeerNode::answer_by(probe, soon()).has_value())
        << "another member is served while the key holds its share";
    EXPECT_FALSE(daemon.daemon().dispatch_result().has_value()) << "the dispatch ended";
  }
}

// Twenty strangers each pour data without a newline into streams nobody can classify. All of
// them together keep no more unread than the strangers' pool; a member's data is still taken in,
// its probe answered, and what the strangers left goes once they have gone.
TEST(PeerHolds, StrangersUnreadDataStaysInTheirPoolAndMembersAreServed) {
  constexpr size_t kPerStranger = 64u << 10, kStrangers = 256u << 10;
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path(), {.tune = [](PeerBounds& b) {
                         b.net.quotas.per_stranger.unread_bytes = kPerStranger;
                         b.net.quotas.strangers.unread_bytes = kStrangers;
                         b.net.quotas.host.unread_bytes = 4u << 20;
                         b.net.orphan_after = 300ms;
                         b.inbound.first_line.deadline = 600s;
                       }});
  PeerNode member(daemon.addr());
  daemon.add_member(member.id());
  std::vector<std::unique_ptr<PeerNode>> strangers;
  const std::string piece(200'000, 'x');
  for (int i = 0; i < 20; ++i) {
    auto stranger = std::make_unique<PeerNode>(daemon.addr());
    stranger->net().set_op_bound(300ms);  // a send flow control holds gives up
    for (int j = 0; j < 2; ++j)
      if (auto s = stranger->try_open()) (void)stranger->try_send(*s, piece, false);
    strangers.push_back(std::move(stranger));
  }
  const size_t chunk = net::StreamBuffer::kMaxChunk + net::StreamBuffer::kChunkCost;
  EXPECT_LE(daemon.net().quotas().strangers().unread, kStrangers + chunk);

  // A first line longer than all the strangers may keep unread together is taken in whole.
  const std::string long_probe =
      R"({"kind":"request","serve_probe":"s1","pad":")" + std::string(300'000, 'p') + "\"}\n";
  auto probe = member.open(long_probe, true);
  EXPECT_TRUE(PeerNode::answer_by(probe, soon()).has_value()) << "the member's probe";

  strangers.clear();
  EXPECT_TRUE(eventually([&] { return daemon.net().quotas().strangers().unread == 0; }))
      << daemon.net().quotas().strangers().unread << " bytes of strangers' kept";
}

// Two members hold all the long-lived streams each may: a third member's feed is still served.
// A stream past its remote's share is refused naming that remote as the one with too many; once
// the node's share is full, a member holding none is refused with a text that says so.
TEST(PeerHolds, TwoMembersCannotTakeTheLongLivedShare) {
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path(), {.tune = [](PeerBounds& b) {
                         b.inbound.shares.long_lived_threads = 6;
                         b.inbound.shares.long_lived_per_remote = 2;
                       }});
  std::vector<std::unique_ptr<PeerNode>> members;
  for (int i = 0; i < 5; ++i) {
    members.push_back(std::make_unique<PeerNode>(daemon.addr()));
    daemon.add_member(members.back()->id());
  }
  std::vector<PeerNode::Stream> held;
  auto hold = [&](PeerNode& m) {
    held.push_back(m.open(kWanLine));
    return held.back().id;
  };
  auto refused_with = [&](const std::string& text) {
    return eventually([&] { return daemon.log().contains(text); });
  };
  const std::string refusal = R"(:Failed("too many long-lived streams from )";
  for (int i = 0; i < 2; ++i) {
    hold(*members[0]);
    hold(*members[1]);
  }
  ASSERT_TRUE(eventually([&] { return daemon.dispatcher().counts().workers.long_lived == 4; }));
  hold(*members[0]);
  EXPECT_TRUE(refused_with(refusal + members[0]->id() + ": WanFeed refused\")"));

  hold(*members[2]);
  EXPECT_TRUE(eventually([&] { return daemon.dispatcher().counts().workers.long_lived == 5; }))
      << "the third member's feed is served";
  hold(*members[3]);
  ASSERT_TRUE(eventually([&] { return daemon.dispatcher().counts().workers.long_lived == 6; }));
  hold(*members[4]);
  EXPECT_TRUE(refused_with(R"(:Failed("no long-lived stream left on this node: WanFeed from )" +
                           members[4]->id() + " refused\")"));
  EXPECT_FALSE(daemon.log().contains(refusal + members[4]->id()))
      << "a member that holds none is not named as one with too many";
}

// One stranger dials again and again past its connection share, from several threads, each
// connection opening streams at once: the daemon lets go of the connections it does not keep
// while their streams still arrive, and goes on serving (a stream handed to a connection already
// let go once ended the whole process).
TEST(PeerHolds, AStrangerDiallingPastItsShareWhileItOpensStreamsLeavesTheDaemonServing) {
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path(),
                       {.tune = [](PeerBounds& b) { b.net.quotas.per_stranger.connections = 2; }});
  net::EndpointSpec spec;
  spec.secret_key = net::testing::random_seed();
  spec.alpns = {std::string(net::kAlpnNet)};
  spec.bind_mode = net::kBindLoopback;
  auto endpoint = net::QuicEndpoint::bind(spec);
  ASSERT_TRUE(endpoint.ok());
  const net::NetAddr addr = daemon.addr();
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<std::thread> dialers;
  for (int t = 0; t < 8; ++t) {
    dialers.emplace_back([&] {
      const std::vector<uint8_t> brace{'{'};
      while (std::chrono::steady_clock::now() < until) {
        auto conn =
            (*endpoint)->connect(addr, std::string(net::kAlpnNet), net::testing::after(2000ms));
        if (!conn.ok()) continue;
        std::vector<std::unique_ptr<net::QuicStream>> streams;
        for (int i = 0; i < 8; ++i) {
          auto stream = (*conn)->open_stream(net::testing::after(200ms));
          if (!stream.ok()) break;
          (void)(*stream)->write(brace, net::testing::after(200ms));
          streams.push_back(std::move(*stream));
        }
      }
    });
  }
  for (auto& t : dialers) t.join();
  PeerNode member(daemon.addr());
  daemon.add_member(member.id());
  auto probe = member.open(kProbe, true);
  EXPECT_TRUE(PeerNode::answer_by(probe, soon()).has_value());
}

// Strangers with fresh keys dial in numbers: the daemon keeps no more of their connections than
// their pool, a member still connects and is served, and an idle stranger's connection is not
// kept alive from this side, while the member's is.
TEST(PeerHolds, StrangersConnectionsStayInTheirPoolAndAreNotKeptAlive) {
  constexpr size_t kPool = 3;
  test_support::ScratchDir dir;
  InboundDaemon daemon(dir.path(), {.tune = [](PeerBounds& b) {
                         b.net.quotas.per_stranger.connections = 1;
                         b.net.quotas.strangers.connections = kPool;
                         b.net.idle_timeout = 1000ms;
                         b.net.keep_alive = 150ms;
                       }});
  const size_t base = daemon.net().conn_count();
  // A member before it dials: whether this side keeps a connection alive is settled when the
  // connection is let in.
  const net::NodeSeed key = net::testing::random_seed();
  daemon.add_member(net::node_id_hex(net::node_id_from_seed(key)));
  PeerNode member(daemon.addr(), key);
  std::vector<std::unique_ptr<PeerNode>> strangers;
  for (int i = 0; i < 10; ++i) {
    try {
      strangers.push_back(std::make_unique<PeerNode>(daemon.addr()));
    } catch (const std::runtime_error&) {
      // a dial the daemon closed before it was done
    }
  }
  EXPECT_LE(daemon.net().quotas().strangers().connections, kPool);
  EXPECT_TRUE(eventually([&] { return daemon.net().conn_count() <= base + 1 + kPool; }))
      << daemon.net().conn_count() << " connections held";
  auto probe = member.open(kProbe, true);
  EXPECT_TRUE(PeerNode::answer_by(probe, soon()).has_value());

  // Idle past the idle timeout: the strangers' connections end; the member's is kept alive.
  EXPECT_TRUE(eventually([&] { return daemon.net().conn_count() == base + 1; }))
      << daemon.net().conn_count() << " connections held";
  auto later = member.open(kProbe, true);
  EXPECT_TRUE(PeerNode::answer_by(later, soon()).has_value()) << "the member's connection ended";
}

}  // namespace
}  // namespace qel::daemon
