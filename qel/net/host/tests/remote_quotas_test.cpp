// What one remote, all strangers together and the whole host may make the network host hold:
// table rows, unread data and connections, each counted per remote. Strangers (remotes the
// member test does not know) share a small pool of their own, so however many keys they mint,
// a member's share is untouched; past a quota a peer's stream ends at once with no reply, and a
// connection is closed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/net/host/net_host.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/net/testing/recording_subscriber.hpp"
#include "testing/eventually.hpp"

namespace qel::net {
namespace {

using namespace std::chrono_literals;
using namespace qel::net::testing;
using test_support::eventually;

// The nodes a served host counts as members; set before they connect.
struct Members {
  std::mutex mu;
  std::set<std::string> ids;
  MemberTest test() {
    return [this](std::string_view id) {
      std::lock_guard lock(mu);
      return ids.count(std::string(id)) > 0;
    };
  }
  void add(const std::string& id) {
    std::lock_guard lock(mu);
    ids.insert(id);
  }
};

std::unique_ptr<NetHost> host(const std::function<void(NetHostConfig&)>& tune = {}) {
  NetHostConfig config;
  config.secret_key = random_seed();
  config.bind_mode = kBindLoopback;
  config.lan_lookup_off = true;
  if (tune) tune(config);
  auto h = NetHost::start(std::move(config));
  if (!h.ok()) std::abort();
  return std::move(*h);
}

std::unique_ptr<NetHost> host(
    NetQuotas quotas, MemberTest is_member,
    std::chrono::milliseconds orphan_after = NetHostConfig{}.orphan_after) {
  return host([&](NetHostConfig& c) {
    c.quotas = quotas;
    c.is_member = std::move(is_member);
    c.orphan_after = orphan_after;
  });
}

// A peer of the served host: its own host, dialed to it.
struct Peer {
  std::unique_ptr<NetHost> net;
  uint64_t conn = 0;
  std::string id() const { return net->node_id_hex(); }

  struct Stream {
    uint64_t id;
    std::shared_ptr<RecordingSubscriber> answer;
  };
  // Opens a stream, follows its answer and sends `bytes` on it.
  Stream open(std::string_view bytes) {
    auto sid = net->open_stream(conn);
    if (!sid.ok()) std::abort();
    Stream s{*sid, std::make_shared<RecordingSubscriber>()};
    if (!net->subscribe_stream(s.id, s.answer, 0).ok()) std::abort();
    if (!net->send_on_stream(s.id, {bytes.begin(), bytes.end()}, false).ok()) std::abort();
    return s;
  }
};

// A peer dialed to the served host; a member of it when `members` is given.
Peer dial(NetHost& served, Members* members = nullptr,
          std::chrono::milliseconds keep_alive = kKeepAliveInterval,
          std::chrono::milliseconds idle = kMaxIdleTimeout) {
  Peer p{host([&](NetHostConfig& c) {
           c.keep_alive = keep_alive;
           c.idle_timeout = idle;
         }),
         0};
  if (members) members->add(p.id());
  auto dialed = p.net->dial(served.endpoint().addr());
  if (!dialed.ok()) std::abort();
  p.conn = dialed->conn_id;
  return p;
}

bool refused(const Peer::Stream& s) {
  auto events = s.answer->events();
  return events.size() == 1 && std::holds_alternative<NetStreamEnd>(events[0]);
}

size_t inbound_from(NetHost& served, const std::string& remote) {
  size_t n = 0;
  for (const auto& s : served.list_streams())
    if (!s.initiated_locally && s.remote_id_hex == remote) ++n;
  return n;
}

TEST(RemoteQuotas, EachStrangerHoldsItsShareOfStreamsAndAllStrangersThePoolNotAMembers) {
  NetQuotas q;
  q.per_stranger.streams = 3;
  q.strangers.streams = 5;
  q.per_member.streams = 8;
  Members members;
  auto served = host(q, members.test(), 300ms);
  Peer member = dial(*served, &members);
  Peer first = dial(*served);
  Peer second = dial(*served);

  struct Case {
    Peer* peer;
    size_t opened;
    size_t held;  // what the served host keeps of them
  } cases[] = {{&first, 6, 3}, {&second, 6, 2}, {&member, 10, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer->id());
    std::vector<Peer::Stream> streams;
    for (size_t i = 0; i < c.opened; ++i) streams.push_back(c.peer->open("x"));
    ASSERT_TRUE(eventually([&] {
      size_t ended = 0;
      for (const auto& s : streams) ended += refused(s) ? 1 : 0;
      return ended == c.opened - c.held;
    })) << "the streams past the share end at once, with no reply";
    EXPECT_EQ(inbound_from(*served, c.peer->id()), c.held);
    EXPECT_EQ(served->quotas().use_of(c.peer->id()).streams, c.held);
  }
  EXPECT_EQ(served->quotas().strangers().streams, 5u);

  // What a stranger held and nobody took up goes at the deadline after it left, and its place in
  // the pool is another's.
  first.net.reset();
  ASSERT_TRUE(eventually([&] { return served->quotas().strangers().streams == 2; }));
  Peer third = dial(*served);
  std::vector<Peer::Stream> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(third.open("x"));
  ASSERT_TRUE(eventually([&] { return inbound_from(*served, third.id()) == 3; }));
  for (const auto& s : streams) EXPECT_FALSE(refused(s));
}

TEST(RemoteQuotas, StrangersUnreadDataStopsAtTheirPoolWhileAMembersIsTakenIn) {
  NetQuotas q;
  q.per_stranger.unread_bytes = 128u << 10;
  q.strangers.unread_bytes = 256u << 10;
  q.host.unread_bytes = 2u << 20;
  q.stream.unread_bytes = 1u << 20;
  Members members;
  auto served = host(q, members.test(), 300ms);
  Peer member = dial(*served, &members);
  std::vector<Peer> strangers;
  for (int i = 0; i < 4; ++i) strangers.push_back(dial(*served));

  const std::string mib(1u << 20, 'z');
  for (auto& s : strangers) {
    s.net->set_op_bound(300ms);  // a send the served host's flow control holds gives up
    auto stream = s.open("");
    (void)s.net->send_on_stream(stream.id, {mib.begin(), mib.end()}, false);
  }
  auto stream = member.open("");
  ASSERT_TRUE(member.net->send_on_stream(stream.id, {mib.begin(), mib.end()}, false).ok());
  // The member's stream takes in all it may keep unread: the strangers left room for it.
  EXPECT_TRUE(eventually([&] {
    return served->quotas().use_of(member.id()).unread >= q.stream.unread_bytes;
  })) << served->quotas().use_of(member.id()).unread;
  const size_t chunk = StreamBuffer::kMaxChunk + StreamBuffer::kChunkCost;
  EXPECT_LE(served->quotas().strangers().unread, q.strangers.unread_bytes + chunk);
  for (auto& s : strangers)
    EXPECT_LE(served->quotas().use_of(s.id()).unread, q.per_stranger.unread_bytes + chunk);
  EXPECT_LE(served->unread_bytes(), q.host.unread_bytes + 6 * chunk);

  strangers.clear();
  EXPECT_TRUE(eventually([&] { return served->quotas().strangers().unread == 0; }));
}

// A remote that dials again past its share has its newest connection take the place of its
// oldest idle one (a peer that dials again leaves the old one behind, kept alive from its side);
// with every connection busy, or no connection of its own in a full pool, the new one is closed.
TEST(RemoteQuotas, ConnectionsPastARemotesShareOrThePoolAreClosed) {
  NetQuotas q;
  q.per_stranger.connections = 1;
  q.strangers.connections = 2;
  q.per_member.connections = 2;
  Members members;
  auto served = host(q, members.test());
  Peer member = dial(*served, &members);
  Peer stranger = dial(*served);
  ASSERT_TRUE(eventually([&] { return served->conn_count() == 2; }));

  // The stranger dials again: its first, idle, connection is closed for the new one.
  auto again = stranger.net->dial(served->endpoint().addr());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(eventually([&] { return !stranger.net->conn_remote_id_hex(stranger.conn); }));
  EXPECT_TRUE(stranger.net->conn_remote_id_hex(again->conn_id).has_value());
  stranger.conn = again->conn_id;
  // With a stream held on it, the stranger's one connection stays, and its next is refused.
  auto held = stranger.open("x");
  ASSERT_TRUE(eventually([&] { return inbound_from(*served, stranger.id()) == 1; }));
  auto refused_dial = stranger.net->dial(served->endpoint().addr());
  ASSERT_TRUE(refused_dial.ok());
  EXPECT_TRUE(eventually([&] { return !stranger.net->conn_remote_id_hex(refused_dial->conn_id); }));
  EXPECT_TRUE(stranger.net->conn_remote_id_hex(stranger.conn).has_value());
  EXPECT_EQ(served->quotas().use_of(stranger.id()).connections, 1u);

  // A member has its own, larger share.
  ASSERT_TRUE(member.net->dial(served->endpoint().addr()).ok());
  EXPECT_EQ(member.net->conn_count(), 2u);
  EXPECT_TRUE(eventually([&] { return served->quotas().use_of(member.id()).connections == 2; }));

  // One more stranger fills the strangers' pool; the next one finds it full.
  Peer another = dial(*served);
  Peer past_the_pool = dial(*served);
  EXPECT_TRUE(eventually([&] { return past_the_pool.net->conn_count() == 0; }));
  EXPECT_EQ(another.net->conn_count(), 1u);
  EXPECT_EQ(served->quotas().strangers().connections, 2u);
  EXPECT_EQ(served->conn_count(), 4u);
}

// Neither peer keeps its connection alive itself. The served host keeps a member's alive past
// the idle timeout; a stranger's ends at it.
TEST(RemoteQuotas, AStrangersIdleConnectionIsNotKeptAliveFromThisSide) {
  Members members;
  auto served = host([&](NetHostConfig& c) {
    c.is_member = members.test();
    c.idle_timeout = 1000ms;
    c.keep_alive = 150ms;
  });
  Peer member = dial(*served, &members, 0ms, 1000ms);
  Peer stranger = dial(*served, nullptr, 0ms, 1000ms);
  ASSERT_TRUE(eventually([&] { return stranger.net->conn_count() == 0; }))
      << "the stranger's idle connection ended";
  // Another idle timeout later, the member's is still there.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(member.net->conn_count(), 1u) << "the member's is kept alive";
  EXPECT_EQ(served->quotas().strangers().connections, 0u);
}

}  // namespace
}  // namespace qel::net
