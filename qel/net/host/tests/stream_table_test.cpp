// The network host's stream table lets go of streams that nothing more can happen on, so a
// long-lived daemon's listing does not grow with every stream it ever had; and it keeps every
// stream that someone may still read or answer.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <vector>

#include "qel/net/host/net_host.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/net/testing/recording_subscriber.hpp"
#include "testing/eventually.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;

std::unique_ptr<NetHost> loopback_host(size_t max_streams = NetQuotas{}.host.streams) {
  NetHostConfig config;
  config.quotas.host.streams = max_streams;
  config.secret_key = random_seed();
  config.bind_mode = kBindLoopback;
  config.lan_lookup_off = true;
  auto host = NetHost::start(std::move(config));
  if (!host.ok()) std::abort();
  return std::move(*host);
}

class CountingSubscriber final : public NetSubscriber {
 public:
  void deliver(const NetHostEvent& event) override {
    if (std::holds_alternative<NetStreamChunk>(event)) ++chunks;
    if (std::holds_alternative<NetStreamEnd>(event)) ++ends;
  }
  std::atomic<uint64_t> chunks{0};
  std::atomic<uint64_t> ends{0};
};

// Two hosts on loopback, the first dialed to the second, with a stream opened on that connection.
struct DialedPair {
  std::unique_ptr<NetHost> a, b;
  uint64_t sid = 0;
};

DialedPair dialed_pair() {
  DialedPair p{loopback_host(), loopback_host()};
  auto dialed = p.a->dial(p.b->endpoint().addr());
  if (!dialed.ok()) std::abort();
  auto sid = p.a->open_stream(dialed->conn_id);
  if (!sid.ok()) std::abort();
  p.sid = *sid;
  return p;
}

// A stream the peer opened that has wholly arrived, once there is one.
std::optional<uint64_t> await_finished_inbound(NetHost& host) {
  std::optional<uint64_t> found;
  (void)test_support::eventually([&] {
    for (const auto& s : host.list_streams()) {
      if (!s.initiated_locally && s.finished) {
        found = s.stream_id;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::set<uint64_t> listed(NetHost& host) {
  std::set<uint64_t> ids;
  for (const auto& s : host.list_streams()) ids.insert(s.stream_id);
  return ids;
}

TEST(StreamTable, AHundredThousandFinishedStreamsLeaveTheListingSmall) {
  auto host = loopback_host();
  const uint64_t conn = host->dial_loopback().conn_id;
  auto reader = std::make_shared<CountingSubscriber>();
  constexpr uint64_t kStreams = 100'000;
  size_t longest = 0;
  for (uint64_t i = 0; i < kStreams; ++i) {
    auto near = host->open_stream(conn);
    ASSERT_TRUE(near.ok());
    const uint64_t far = *near - 1;
    ASSERT_TRUE(host->send_on_stream(*near, bytes_of("request\n"), true).ok());
    ASSERT_TRUE(host->subscribe_stream(far, reader, 0).ok());
    ASSERT_TRUE(host->send_on_stream(far, bytes_of("reply\n"), true).ok());
    ASSERT_TRUE(host->subscribe_stream(*near, reader, 0).ok());
    if (i % 1000 == 0) longest = std::max(longest, host->list_streams().size());
  }
  EXPECT_LE(longest, 2u);
  EXPECT_TRUE(host->list_streams().empty());
  EXPECT_EQ(reader->chunks.load(), 2 * kStreams);
  EXPECT_EQ(reader->ends.load(), 2 * kStreams);
}

TEST(StreamTable, StreamsSomeoneMayStillReadOrAnswerStay) {
  auto host = loopback_host();
  const uint64_t conn = host->dial_loopback().conn_id;
  auto open = [&] {
    auto near = host->open_stream(conn);
    EXPECT_TRUE(near.ok());
    return std::pair<uint64_t, uint64_t>{*near, *near - 1};
  };
  auto reader = std::make_shared<RecordingSubscriber>();

  // A request not yet read stays; read but unanswered stays; answered, it goes.
  auto [near, far] = open();
  ASSERT_TRUE(host->send_on_stream(near, bytes_of("q\n"), true).ok());
  EXPECT_TRUE(listed(*host).count(far));
  ASSERT_TRUE(host->subscribe_stream(far, reader, 0).ok());
  EXPECT_TRUE(listed(*host).count(far));
  ASSERT_TRUE(host->send_on_stream(far, {}, true).ok());
  EXPECT_FALSE(listed(*host).count(far));

  // The bare refusal came back before the opener looked: its end waits for the opener.
  EXPECT_TRUE(listed(*host).count(near));
  auto opener = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(host->subscribe_stream(near, opener, 0).ok());
  ASSERT_EQ(opener->events().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NetStreamEnd>(opener->events()[0]));
  EXPECT_FALSE(listed(*host).count(near));

  // A peer's stream that ended without a byte is never dispatched: it goes at once.
  auto [near2, far2] = open();
  ASSERT_TRUE(host->send_on_stream(near2, {}, true).ok());
  EXPECT_FALSE(listed(*host).count(far2));
  EXPECT_TRUE(listed(*host).count(near2)) << "its opener has not had the other end yet";

  // A reader that took what came and left, and this side answered: it goes though the peer has
  // not finished, for nobody will read what it sends now; the peer's sends fail from then on.
  auto [near3, far3] = open();
  ASSERT_TRUE(host->send_on_stream(near3, bytes_of("q\n"), false).ok());
  auto brief = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(host->subscribe_stream(far3, brief, 0).ok());
  host->unsubscribe_stream(far3, brief);
  ASSERT_TRUE(host->send_on_stream(far3, bytes_of("a\n"), false).ok());
  EXPECT_TRUE(listed(*host).count(far3)) << "not answered yet";
  ASSERT_TRUE(host->send_on_stream(far3, {}, true).ok());
  EXPECT_FALSE(listed(*host).count(far3));
  EXPECT_FALSE(host->send_on_stream(near3, bytes_of("more\n"), false).ok());

  // Data that arrived after the reader left is dropped with the stream once this side is done.
  auto [near4, far4] = open();
  ASSERT_TRUE(host->send_on_stream(near4, bytes_of("q\n"), false).ok());
  auto early = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(host->subscribe_stream(far4, early, 0).ok());
  host->unsubscribe_stream(far4, early);
  ASSERT_TRUE(host->send_on_stream(near4, bytes_of("more\n"), true).ok());
  EXPECT_TRUE(listed(*host).count(far4)) << "not answered yet";
  ASSERT_TRUE(host->send_on_stream(far4, {}, true).ok());
  EXPECT_FALSE(listed(*host).count(far4));
}

// A stream pushed by a link that followed it and left before the peer ended it, with nothing
// sent back: the end has nobody to go to, and the stream goes once it comes.
TEST(StreamTable, APushedStreamWhoseFollowerLeftGoesOnceThePeerEndsIt) {
  auto host = loopback_host();
  const uint64_t conn = host->dial_loopback().conn_id;
  auto link = std::make_shared<RecordingSubscriber>();
  constexpr uint64_t kStreams = 3000;
  for (uint64_t i = 0; i < kStreams; ++i) {
    auto near = host->open_stream(conn);
    ASSERT_TRUE(near.ok());
    const uint64_t far = *near - 1;
    ASSERT_TRUE(host->subscribe_stream(*near, link, 0).ok());
    ASSERT_TRUE(host->send_on_stream(*near, bytes_of("feed\n"), true).ok());
    host->unsubscribe_stream(*near, link);
    auto peer = std::make_shared<CountingSubscriber>();
    ASSERT_TRUE(host->subscribe_stream(far, peer, 0).ok());
    ASSERT_TRUE(host->send_on_stream(far, {}, true).ok());
  }
  EXPECT_EQ(host->list_streams().size(), 0u);
  EXPECT_TRUE(link->events().empty());

  // Never followed, the same bare end waits for its opener.
  auto near = host->open_stream(conn);
  ASSERT_TRUE(near.ok());
  ASSERT_TRUE(host->send_on_stream(*near, bytes_of("q\n"), true).ok());
  auto peer = std::make_shared<CountingSubscriber>();
  ASSERT_TRUE(host->subscribe_stream(*near - 1, peer, 0).ok());
  ASSERT_TRUE(host->send_on_stream(*near - 1, {}, true).ok());
  EXPECT_EQ(listed(*host), std::set<uint64_t>{*near});
}

TEST(StreamTable, AStreamWhoseConnectionIsGoneLeavesOnceRead) {
  auto [a, b, sid] = dialed_pair();
  ASSERT_TRUE(a->send_on_stream(sid, bytes_of("q\n"), true).ok());
  const std::optional<uint64_t> in = await_finished_inbound(*b);
  ASSERT_TRUE(in.has_value());
  auto reader = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(b->subscribe_stream(*in, reader, 0).ok());
  EXPECT_TRUE(listed(*b).count(*in)) << "read, not answered, connection up";
  a.reset();
  (void)test_support::eventually([&b = b] { return b->conn_count() == 0; });
  EXPECT_FALSE(listed(*b).count(*in)) << "nobody can answer it any more";
}

// The pushing side: its link followed the stream, finished it and left. Nobody will read an
// answer: it goes at once. Still followed, it goes when the connection goes.
TEST(StreamTable, APushedStreamGoesOnceItsFollowerLeftOrItsConnectionWent) {
  auto [a, b, sid] = dialed_pair();
  auto link = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(a->subscribe_stream(sid, link, 0).ok());
  ASSERT_TRUE(a->send_on_stream(sid, bytes_of("feed\n"), true).ok());
  ASSERT_TRUE(await_finished_inbound(*b).has_value());
  EXPECT_TRUE(listed(*a).count(sid)) << "its follower may still read the answer";
  a->unsubscribe_stream(sid, link);
  EXPECT_FALSE(listed(*a).count(sid));

  auto dialed = a->dial(b->endpoint().addr());
  ASSERT_TRUE(dialed.ok());
  auto sid2 = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(sid2.ok());
  ASSERT_TRUE(a->subscribe_stream(*sid2, link, 0).ok());
  ASSERT_TRUE(a->send_on_stream(*sid2, bytes_of("feed\n"), true).ok());
  b.reset();
  EXPECT_TRUE(test_support::eventually([&a = a, &sid2] { return listed(*a).count(*sid2) == 0; }))
      << "nobody can answer it any more";
}

// Streams nobody takes up stay for their first reader, but a peer cannot grow the table past its
// bound: a stream beyond it is refused at once, and the peer is told to stop sending on it.
TEST(StreamTable, APeerCannotGrowTheTablePastItsBound) {
  constexpr size_t kBound = 8;
  auto a = loopback_host();
  auto b = loopback_host(kBound);
  auto dialed = a->dial(b->endpoint().addr());
  ASSERT_TRUE(dialed.ok());
  std::vector<uint64_t> opened;
  for (int i = 0; i < 20; ++i) {
    auto sid = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(sid.ok());
    ASSERT_TRUE(a->send_on_stream(*sid, bytes_of("x"), false).ok());
    opened.push_back(*sid);
  }
  auto inbound = [&] {
    size_t n = 0;
    for (const auto& s : b->list_streams()) n += s.initiated_locally ? 0 : 1;
    return n;
  };
  (void)test_support::eventually([&] { return inbound() >= kBound; });
  // The refused ones: the peer stopped them, so sending on them fails before long; sending on
  // the others goes on.
  std::set<uint64_t> stopped;
  (void)test_support::eventually([&] {
    for (uint64_t sid : opened)
      if (!stopped.count(sid) && !a->send_on_stream(sid, bytes_of("y"), false).ok())
        stopped.insert(sid);
    return stopped.size() >= opened.size() - kBound;
  });
  // Every stream past the bound has been refused by now, so none of them is listed.
  EXPECT_EQ(inbound(), kBound);
  EXPECT_EQ(stopped.size(), opened.size() - kBound);
}

}  // namespace
}  // namespace qel::net
