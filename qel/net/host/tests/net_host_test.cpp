// Two network hosts in one process: dialing, presence, streams both ways, the loopback
// connection, unknown ids and the operation bound.

#include "qel/net/host/net_host.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "qel/net/testing/quic_test_support.hpp"
#include "qel/net/testing/recording_subscriber.hpp"
#include "testing/eventually.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;

// Runs complete hosts inside the test process and drives them by dialing, opening streams,
// sending, subscribing and listing. What one host sends is read back from the other's stream list
// and subscriptions, and since the other side learns of connections and data on its own threads,
// those tests poll or wait on a subscriber. The loopback connection joins two stream ends within
// one host, so its tests check results right after the call. This helper gives each host a random
// key, so their ids differ, binds it to loopback with LAN lookup off, and aborts if the host
// cannot start.
std::unique_ptr<NetHost> loopback_host() {
  NetHostConfig config;
  config.secret_key = random_seed();
  config.bind_mode = kBindLoopback;
  config.lan_lookup_off = true;
  auto host = NetHost::start(std::move(config));
  if (!host.ok()) std::abort();
  return std::move(*host);
}

NetAddr addr_of(NetHost& host) {
  return host.endpoint().addr();
}

// Joins the payloads and ignores chunk borders, so a comparison does not depend on how the bytes
// were split on the way.
std::vector<uint8_t> joined_data(const std::vector<NetHostEvent>& events) {
  std::vector<uint8_t> out;
  for (const auto& e : events)
    if (auto* c = std::get_if<NetStreamChunk>(&e))
      out.insert(out.end(), c->data.begin(), c->data.end());
  return out;
}

// The end counts only as the last event, so a chunk delivered after it would make this false.
bool has_end(const std::vector<NetHostEvent>& events) {
  return !events.empty() && std::holds_alternative<NetStreamEnd>(events.back());
}

// Returns the first stream the other side opened, as a copy taken at this moment. Later data does
// not show in it, so a test that needs fresh counts has to call again.
std::optional<NetStreamInfo> inbound_stream(NetHost& host) {
  for (const auto& s : host.list_streams())
    if (!s.initiated_locally) return s;
  return std::nullopt;
}

// Waits for something another thread makes true; bounded so a fault fails instead of hanging.
using test_support::eventually;

struct FamilyCase {
  const char* name;
  bool v6;
};
// Each test runs once per address family; only_family cuts the peer's address down to the one
// under test.
class NetHostPair : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(NetHostPair, DialSendFinishAndReplayFromZero) {
  auto a = loopback_host();
  auto b = loopback_host();
  auto presence = std::make_shared<RecordingSubscriber>();
  b->subscribe_presence(presence, 0);

  auto dialed = a->dial(only_family(addr_of(*b), GetParam().v6));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  // Every host numbers its connections itself, starting at 1.
  EXPECT_EQ(dialed->conn_id, 1u);
  EXPECT_EQ(dialed->remote_id_hex, b->node_id_hex());
  EXPECT_FALSE(a->remote_addr_json(dialed->conn_id).is_null());

  auto sid = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(sid.ok()) << sid.error().message;
  ASSERT_TRUE(a->send_on_stream(*sid, bytes_of("{\"kind\":\"x\"}\n"), true).ok());

  std::optional<NetStreamInfo> in;
  // Each poll stores a fresh copy in `in`. Waiting for `finished` and not just for the stream
  // means that the data and the end are both there, so the replay below can be checked without
  // waiting.
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  EXPECT_EQ(in->remote_id_hex, a->node_id_hex());
  auto sub = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(b->subscribe_stream(in->stream_id, sub, 0).ok());
  EXPECT_EQ(joined_data(sub->events()), bytes_of("{\"kind\":\"x\"}\n"));
  EXPECT_TRUE(has_end(sub->events()));

  // The answer travels back on the same stream.
  auto back = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(a->subscribe_stream(*sid, back, 0).ok());
  // The first send finished only one direction, so the other host can still answer. It uses its
  // own id for the stream, since `sid` belongs to the dialing host.
  ASSERT_TRUE(b->send_on_stream(in->stream_id, bytes_of("ok\n"), true).ok());
  ASSERT_TRUE(back->wait_until([](const auto& ev) { return has_end(ev); }, generous()));
  EXPECT_EQ(joined_data(back->events()), bytes_of("ok\n"));

  ASSERT_TRUE(presence->wait_until([](const auto& ev) { return !ev.empty(); }, generous()));
  auto connected = std::get<NetPresenceEvent>(presence->events()[0]);
  EXPECT_EQ(connected.seq, 0u);
  EXPECT_EQ(connected.kind, "connected");
  EXPECT_EQ(connected.remote_id_hex, a->node_id_hex());
}

TEST_P(NetHostPair, StreamsOpenFromTheAcceptingSideToo) {
  auto a = loopback_host();
  auto b = loopback_host();
  ASSERT_TRUE(a->dial(only_family(addr_of(*b), GetParam().v6)).ok());
  // A dial that has returned on one host may not be registered on the other yet, and
  // open_stream(1) would then find no such connection.
  ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  auto sid = b->open_stream(1);
  ASSERT_TRUE(sid.ok()) << sid.error().message;
  ASSERT_TRUE(b->send_on_stream(*sid, bytes_of("hi"), true).ok());
  std::optional<NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*a)) && in->finished; }));
  // Two bytes in one send arrive as one chunk, number 0, so the next number is 1.
  EXPECT_EQ(in->next_seq, 1u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, NetHostPair,
                         ::testing::Values(FamilyCase{"ipv4", false}, FamilyCase{"ipv6", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetHost, CloseIsReportedAsDisconnectedAndTheIdForgotten) {
  auto a = loopback_host();
  auto b = loopback_host();
  auto presence = std::make_shared<RecordingSubscriber>();
  a->subscribe_presence(presence, 0);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok());
  b.reset();  // the peer goes away
  // Two events are awaited: the connect from the dial and the disconnect after the peer is
  // destroyed.
  ASSERT_TRUE(presence->wait_until([](const auto& ev) { return ev.size() == 2; }, generous()));
  auto gone = std::get<NetPresenceEvent>(presence->events()[1]);
  EXPECT_EQ(gone.kind, "disconnected");
  EXPECT_EQ(gone.conn_id, dialed->conn_id);
  EXPECT_EQ(gone.remote_id_hex, dialed->remote_id_hex);
  // The id must already be gone when the disconnect is reported, so there is no polling here.
  EXPECT_FALSE(a->conn_remote_id_hex(dialed->conn_id).has_value());
  EXPECT_EQ(a->conn_count(), 0u);
}

TEST(NetHost, UnknownIdsAreNotFound) {
  auto a = loopback_host();
  auto conn = a->open_stream(42);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().kind, IoKind::NotFound);
  EXPECT_EQ(conn.error().message, "no such conn 42");
  auto send = a->send_on_stream(7, bytes_of("x"), false);
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().kind, IoKind::NotFound);
  EXPECT_EQ(send.error().message, "no such stream 7");
  EXPECT_EQ(a->subscribe_stream(7, std::make_shared<RecordingSubscriber>(), 0).error().message,
            "no such stream 7");
  // This call has no error to return, so an unknown id gives a JSON null. The loopback connection
  // gives the same, having no remote address.
  EXPECT_TRUE(a->remote_addr_json(99).is_null());
}

TEST(NetHost, LoopbackConnectionPairsStreamsInProcess) {
  auto a = loopback_host();
  auto first = a->dial_loopback();
  // A second call returns the connection that already exists, so the count below stays at 1.
  auto again = a->dial_loopback();
  EXPECT_EQ(first.conn_id, again.conn_id);
  EXPECT_EQ(first.remote_id_hex, a->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_TRUE(a->remote_addr_json(first.conn_id).is_null());

  auto near = a->open_stream(first.conn_id);
  ASSERT_TRUE(near.ok());
  // The far end is there as soon as open_stream returns, so no polling is needed.
  auto far = inbound_stream(*a);
  ASSERT_TRUE(far.has_value());
  // The far end gets its id before the near one.
  EXPECT_LT(far->stream_id, *near);
  EXPECT_EQ(far->remote_id_hex, a->node_id_hex());

  std::vector<uint8_t> big(200000, 7);
  // Nobody has subscribed yet, so the whole 200000 bytes wait in the far end's buffer and reach
  // the subscriber as replay, in order.
  ASSERT_TRUE(a->send_on_stream(*near, big, true).ok());
  auto sub = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(a->subscribe_stream(far->stream_id, sub, 0).ok());
  EXPECT_EQ(joined_data(sub->events()), big);
  ASSERT_TRUE(has_end(sub->events()));
  EXPECT_EQ(std::get<NetStreamEnd>(sub->events().back()).next_seq, 4u);  // 3 full + 1 partial
  // After the finish an empty send is still accepted, having nothing to deliver, while one with
  // data is an error.
  EXPECT_TRUE(a->send_on_stream(*near, {}, false).ok());
  EXPECT_FALSE(a->send_on_stream(*near, bytes_of("late"), false).ok());
}

// Through the host as through the buffer: every send on a loopback pair is a chunk of the far
// end, and a stream that received 4097 keeps seq 1 to 4096 for a subscriber from 0.
TEST(NetHost, AStreamThatReceived4097ChunksKeepsTheNewest4096) {
  auto a = loopback_host();
  auto conn = a->dial_loopback();
  auto near = a->open_stream(conn.conn_id);
  ASSERT_TRUE(near.ok());
  auto far = inbound_stream(*a);
  ASSERT_TRUE(far.has_value());
  // One byte per send makes 4097 chunks, numbered 0 to 4096. Number 0 is dropped, so the oldest
  // one left is number 1 with the byte 1.
  for (int i = 0; i < 4097; ++i)
    ASSERT_TRUE(a->send_on_stream(*near, {static_cast<uint8_t>(i % 251)}, false).ok());
  // Read again because the earlier copy still has the count from before the sends.
  far = inbound_stream(*a);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->next_seq, 4097u);
  auto sub = std::make_shared<RecordingSubscriber>();
  ASSERT_TRUE(a->subscribe_stream(far->stream_id, sub, 0).ok());
  const auto events = sub->events();
  ASSERT_EQ(events.size(), 4096u);
  EXPECT_EQ(std::get<NetStreamChunk>(events.front()).seq, 1u);
  EXPECT_EQ(std::get<NetStreamChunk>(events.front()).data, std::vector<uint8_t>{1});
  EXPECT_EQ(std::get<NetStreamChunk>(events.back()).seq, 4096u);
}

// What came since a mark: the peers' streams that have had data, in the order their first data
// came, each once and a page at a time; never this node's own ends, nor a stream without data.
TEST(NetHost, StreamsSinceAMarkAreThoseWhoseFirstDataCameAfterIt) {
  auto a = loopback_host();
  const uint64_t conn = a->dial_loopback().conn_id;
  std::vector<uint64_t> near;
  for (int i = 0; i < 4; ++i) near.push_back(*a->open_stream(conn));
  // Relies on the two ends of a loopback pair having neighbouring ids, the far one first.
  auto far = [&](size_t i) { return near[i] - 1; };  // the end a peer's stream shows up as
  auto ids = [](const NetStreamsSince& page) {
    std::vector<uint64_t> out;
    for (const auto& s : page.streams) out.push_back(s.stream_id);
    return out;
  };
  // The first data comes in the order 2, 0, 1, unlike the order of opening, so a list sorted by id
  // would fail the checks below.
  for (size_t i : {2, 0, 1}) ASSERT_TRUE(a->send_on_stream(near[i], bytes_of("x"), false).ok());
  // Finished without a byte, so this stream must not show up on any page.
  ASSERT_TRUE(a->send_on_stream(near[3], {}, true).ok());

  // Three streams qualify but the page holds two. Its `last` is the mark from which the next call
  // goes on, without a gap or a repeat.
  const NetStreamsSince first = a->list_streams_since(0, 2);
  EXPECT_EQ(ids(first), (std::vector<uint64_t>{far(2), far(0)}));
  const NetStreamsSince second = a->list_streams_since(first.last, 10);
  EXPECT_EQ(ids(second), std::vector<uint64_t>{far(1)});
  EXPECT_EQ(second.streams[0].next_seq, 1u);
  const NetStreamsSince none = a->list_streams_since(second.last, 10);
  EXPECT_TRUE(none.streams.empty());
  // An empty page gives back the mark it was asked with, so a caller can keep polling with `last`.
  EXPECT_EQ(none.last, second.last);

  // More data on a stream already listed does not list it again; a new stream's first does.
  ASSERT_TRUE(a->send_on_stream(near[2], bytes_of("y"), false).ok());
  const uint64_t later = *a->open_stream(conn);
  ASSERT_TRUE(a->send_on_stream(later, bytes_of("z"), false).ok());
  EXPECT_EQ(ids(a->list_streams_since(second.last, 10)), std::vector<uint64_t>{later - 1});
  // From the start, what is still held, in order.
  EXPECT_EQ(ids(a->list_streams_since(0, 10)),
            (std::vector<uint64_t>{far(2), far(0), far(1), later - 1}));
}

TEST(NetHost, AnUnansweringPeerFailsEachDialAtTheBound) {
  auto a = loopback_host();
  a->set_op_bound(std::chrono::milliseconds(500));
  // A UDP socket that is bound but never read: packets to it vanish in silence, where a port with
  // no socket could answer with an error and end the dial early.
  int hole = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  // The port was left at 0 for the kernel to choose, so it has to be read back before it can be
  // dialed.
  getsockname(hole, reinterpret_cast<sockaddr*>(&sa), &len);
  // The temporary endpoint just lends a well-formed id; nothing with that id listens at the target
  // port.
  NetAddr target{loopback_endpoint()->id(), {SocketAddr::v4_loopback(ntohs(sa.sin_port))}};
  // The second dial to the same target must fail with the same error, so a timed-out attempt may
  // leave nothing behind that changes the next one.
  for (int i = 0; i < 2; ++i) {
    auto dialed = a->dial(target);
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().kind, IoKind::Other);
    EXPECT_NE(dialed.error().message.find("exceeded the 500ms bound"), std::string::npos)
        << dialed.error().message;
  }
  EXPECT_EQ(a->conn_count(), 0u);
  // The host counts no connection at once, but the endpoint may still be tearing down the failed
  // attempts, so that count is polled.
  EXPECT_TRUE(eventually([&] { return a->endpoint().open_connections() == 0; }));
  close(hole);
}

TEST(NetHost, DialWithoutAnyAddressSaysConnectFailed) {
  auto a = loopback_host();
  // An id that no endpoint holds: neither the local directory nor the LAN knows it.
  auto dialed = a->dial(NetAddr{node_id_from_seed(random_seed()), {}});
  ASSERT_FALSE(dialed.ok());
  // With nothing to dial, the failure has a wording of its own, different from the exceeded bound.
  // Only the prefix is checked.
  EXPECT_EQ(dialed.error().message.rfind("connect failed: ", 0), 0u);
}

TEST(NetHost, SettingsAndSwitches) {
  auto a = loopback_host();
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(a->op_bound(), std::chrono::milliseconds(10000));
  // The bound is kept in whole milliseconds and a fraction is cut off, not rounded: 1.9 becomes 1.
  a->set_op_bound(std::chrono::duration<double, std::milli>(1.9));
  EXPECT_EQ(a->op_bound(), std::chrono::milliseconds(1));
  EXPECT_FALSE(a->applied_dial(5).has_value());
  a->record_applied_dial(5, 1);
  // A later record for the same key replaces the earlier one, so 2 is read back.
  a->record_applied_dial(5, 2);
  EXPECT_EQ(a->applied_dial(5), 2u);
  auto addr = a->addr_json();
  EXPECT_EQ(addr.find("id")->as_string(), a->node_id_hex());
  // A loopback host has no relay to list, so each entry must be of the `Ip` kind.
  for (const auto& entry : addr.find("addrs")->as_array()) EXPECT_TRUE(entry.find("Ip"));
}

}  // namespace
}  // namespace qel::net
