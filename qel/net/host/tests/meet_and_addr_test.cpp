// The NetAddr JSON form and the meet probe responder.

#include <gtest/gtest.h>

#include <thread>

#include "qel/net/host/meet_responder.hpp"
#include "qel/net/testing/quic_test_support.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;

// Covers two things: how a NetAddr turns into JSON and back, and how the meet responder answers a
// probe stream with a framed address. The JSON tests compare exact output text, or read text and
// check the verdict, the error and the value, going through both the text reader and the reader
// over an already parsed value. The responder tests run serve_meet_probes on real loopback
// endpoints, in a second thread where a prober has to talk to it meanwhile. The reply they expect
// is built with meet_reply_frame, whose layout has a test of its own.
const char* kId = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(NetAddrJson, WritesRelaysThenIpv4ThenIpv6SortedWithoutDuplicates) {
  auto id = node_id_from_hex(kId);
  ASSERT_TRUE(id);
  NetAddr addr{*id,
               {*SocketAddr::parse("[::1]:5"), *SocketAddr::parse("10.0.0.2:1"),
                RelayUrl{"https://relay.example/"}, *SocketAddr::parse("10.0.0.1:9"),
                *SocketAddr::parse("10.0.0.1:9")}};
  EXPECT_EQ(net_addr_to_json(addr),
            std::string("{\"id\":\"") + kId +
                "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"10.0.0.1:9\"},"
                "{\"Ip\":\"10.0.0.2:1\"},{\"Ip\":\"[::1]:5\"}]}");
}

TEST(NetAddrJson, ReadsTheFormsItShouldAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool readable;
  };
  std::string id = std::string("\"") + kId + "\"";
  // The readable cases allow fields in either order, an extra unknown field, the two-element list
  // form and a scoped IPv6 address. The refused ones are an unknown kind, a missing or repeated
  // field, an id of the wrong length, and addresses that do not parse.
  std::vector<Case> cases = {
      {"{\"id\":" + id + ",\"addrs\":[]}", true},
      {"{\"addrs\":[{\"Ip\":\"127.0.0.1:4\"}],\"id\":" + id + ",\"extra\":1}", true},
      {"[" + id + ",[{\"Relay\":\"https://r.example\"}]]", true},
      {"{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"[fe80::1%2]:7\"}]}", true},
      {"{\"id\":" + id + ",\"addrs\":[{\"Tor\":\"x\"}]}", false},
      {"{\"id\":" + id + "}", false},
      {"{\"id\":" + id + ",\"id\":" + id + ",\"addrs\":[]}", false},
      {"{\"id\":\"00\",\"addrs\":[]}", false},
      {"{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"not an address\"}]}", false},
      {"{\"id\":" + id + ",\"addrs\":[{\"Relay\":\"no scheme\"}]}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net_addr_from_json(c.text).ok(), c.readable) << c.text;
    // A request's address is read from the value already parsed, with the same verdict.
    auto value = json::parse(c.text);
    // The refused texts are well-formed JSON too, so the parse has to succeed for each case. That
    // includes the repeated `id`, which is turned down by the address reader and not by the
    // parser.
    ASSERT_TRUE(value.ok()) << c.text;
    auto read = net_addr_from_value(*value);
    EXPECT_EQ(read.ok(), c.readable) << c.text;
    if (read.ok()) {
      EXPECT_EQ(json::to_text(net_addr_to_value(*read)), net_addr_to_json(*read));
    }
  }
  EXPECT_EQ(net_addr_from_json("{\"id\":" + id + ",\"id\":" + id + ",\"addrs\":[]}").error(),
            "duplicate field `id`");
  EXPECT_EQ(net_addr_from_json("{\"id\":" + id + "}").error(), "missing field `addrs`");
  EXPECT_EQ(net_addr_from_json("{\"id\":" + id + ",\"addrs\":[{\"Tor\":\"x\"}]}").error(),
            "unknown variant `Tor`, expected one of `Relay`, `Ip`, `Custom`");
  auto relay = net_addr_from_json("[" + id + ",[{\"Relay\":\"https://r.example\"}]]");
  // The list form is read but not kept: the address is written back as a map, and the relay URL
  // has gained its trailing slash.
  EXPECT_EQ(net_addr_to_json(*relay),
            std::string("{\"id\":") + id + ",\"addrs\":[{\"Relay\":\"https://r.example/\"}]}");
}

// Every transport kind reads back to exactly the value written, whichever reader takes it (the
// reader once kept a view into a temporary of the member list: run under AddressSanitizer this
// reads freed stack as soon as an address has a transport entry).
TEST(NetAddrJson, EveryTransportKindReadsBackItsValue) {
  const std::string id = std::string("\"") + kId + "\"";
  const std::string text = "{\"id\":" + id +
                           ",\"addrs\":[{\"Relay\":\"HTTPS://Relay.Example\"},"
                           "{\"Ip\":\"127.0.0.1:4433\"},{\"Ip\":\"[::1]:7\"},"
                           "{\"Custom\":[42,\"00ff10\"]}]}";
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok());
  // The braces make an initializer list that lives as long as the loop, so `read` stays valid in
  // the body and both readers face the same checks.
  for (const auto& read : {net_addr_from_json(text), net_addr_from_value(*parsed)}) {
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->addrs.size(), 4u);
    // The relay URL comes back normalized: scheme and host in lower case, with a slash as its
    // path.
    EXPECT_EQ(std::get<RelayUrl>(read->addrs[0]).url, "https://relay.example/");
    EXPECT_EQ(std::get<SocketAddr>(read->addrs[1]).to_string(), "127.0.0.1:4433");
    EXPECT_EQ(std::get<SocketAddr>(read->addrs[2]).to_string(), "[::1]:7");
    const auto& custom = std::get<CustomAddr>(read->addrs[3]);
    EXPECT_EQ(custom.transport_id, 42u);
    // The custom bytes travel as hex, two digits each, so "00ff10" is three bytes and the leading
    // zero byte survives.
    EXPECT_EQ(custom.bytes, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
    EXPECT_EQ(net_addr_from_json(net_addr_to_json(*read)).value(), *read);
  }
}

// An address to dial lists at most kMaxDialAddrs transport addresses, in either record form;
// a stored or relayed address is read whole.
TEST(NetAddrJson, AnAddressToDialListsAtMost16Addresses) {
  // Builds a JSON array of n entries that differ in port, so none can be merged as a duplicate and
  // the count read back is n. For n = 5000 the ports run from 1000 to 5999, still valid port
  // numbers.
  const auto addrs_of = [](size_t n) {
    std::string list = "[";
    for (size_t i = 0; i < n; ++i)
      list +=
          (i ? "," : "") + std::string("{\"Ip\":\"127.0.0.1:") + std::to_string(1000 + i) + "\"}";
    return list + "]";
  };
  const std::string id = std::string("\"") + kId + "\"";
  // 16 entries pass and 17 fail, in both record forms. The error names the real total, as the 5000
  // case shows, and not the place where the limit was crossed.
  const struct {
    size_t count;
    bool as_list;
    const char* error;  // none: read
  } cases[] = {
      {kMaxDialAddrs, false, nullptr},
      {kMaxDialAddrs, true, nullptr},
      {kMaxDialAddrs + 1, false, "too many addresses: 17 (at most 16)"},
      {kMaxDialAddrs + 1, true, "too many addresses: 17 (at most 16)"},
      {5000, false, "too many addresses: 5000 (at most 16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.as_list ? " as a list" : " as a map"));
    const std::string text = c.as_list ? "[" + id + "," + addrs_of(c.count) + "]"
                                       : "{\"id\":" + id + ",\"addrs\":" + addrs_of(c.count) + "}";
    auto value = json::parse(text);
    ASSERT_TRUE(value.ok());
    auto dial = dial_addr_from_value(*value);
    if (c.error) {
      ASSERT_FALSE(dial.ok());
      EXPECT_EQ(dial.error(), c.error);
    } else {
      ASSERT_TRUE(dial.ok()) << dial.error();
      EXPECT_EQ(dial->addrs.size(), c.count);
    }
    // The same parsed value goes through the general reader, which has to accept the lists that
    // the dial reader just refused.
    auto whole = net_addr_from_value(*value);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->addrs.size(), c.count);
  }
}

TEST(NetAddrJson, RoundTripsAnEndpointsOwnAddress) {
  auto ep = loopback_endpoint();
  auto text = net_addr_to_json(ep->addr());
  auto back = net_addr_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, ep->addr());
  for (const auto& ip : back->ip_addrs()) EXPECT_TRUE(ip.is_loopback());
}

TEST(MeetReply, FrameIsLengthThenJson) {
  auto id = node_id_from_hex(kId);
  NetAddr bare{*id, {}};
  auto frame = meet_reply_frame(bare);
  std::string json = net_addr_to_json(bare);
  ASSERT_EQ(frame.size(), 4 + json.size());
  // The length takes four bytes, most significant first. Looking at the last one is enough because
  // this JSON, with a 64-digit id and no addresses, is 84 bytes long and so fits in one byte.
  EXPECT_EQ(frame[3], json.size());
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), json);
}

// `name` becomes the suffix of the test name, and `answered` picks which half of the checks
// applies.
struct ProbeCase {
  const char* name;
  size_t probe_size;
  bool answered;
};
class MeetProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(MeetProbe, AnswersProbesUpTo4096Bytes) {
  auto meet = loopback_endpoint({std::string(kAlpnPairMeet)});
  auto prober = loopback_endpoint({});
  // The announced address belongs to a third endpoint, neither the serving one nor the prober, so
  // a matching reply shows that the responder sends what it was given and not its own address.
  NetAddr announce = loopback_endpoint()->addr();
  // Starts as an error, so a result that was never stored cannot pass for success.
  Result<void, MeetError> served = Err{MeetError{}};
  // The thread writes `served` through a reference, so the test may read it only after the join.
  std::thread server([&] { served = serve_meet_probes(*meet, announce); });
  // A failed assertion below must not leave the server thread running (or blocked) behind.
  struct JoinServer {
    std::thread& thread;
    QuicEndpoint& meet;
    ~JoinServer() {
      if (!thread.joinable()) return;
      // The close has to come before the join: it makes serve_meet_probes return, where a join
      // alone could wait for a probe that is not coming.
      meet.close();
      thread.join();
    }
  } join_server{server, *meet};

  auto conn = prober->connect(meet->addr(), std::string(kAlpnPairMeet), generous());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto s = (*conn)->open_stream(generous());
  ASSERT_TRUE(s.ok());
  // An oversized probe may be refused while it is still being sent; only an answered one must
  // go through whole.
  auto wrote = (*s)->write(std::vector<uint8_t>(GetParam().probe_size, 'p'), generous());
  auto finished = (*s)->finish(generous());
  if (GetParam().answered) {
    ASSERT_TRUE(wrote.ok()) << wrote.error().message;
    ASSERT_TRUE(finished.ok()) << finished.error().message;
  }
  std::vector<uint8_t> reply;
  // An error and the end of the stream both leave the loop. A refused probe may end either way,
  // and the check on it is just that no reply bytes came.
  for (;;) {
    auto piece = (*s)->read(65536, generous());
    if (!piece.ok() || piece->empty()) break;
    reply.insert(reply.end(), piece->begin(), piece->end());
  }
  (*conn)->close();
  // The meet endpoint is still open here, so this join also shows that the call returns by itself
  // after one probe, answered or refused. JoinServer then finds nothing left to join.
  server.join();
  if (GetParam().answered) {
    EXPECT_TRUE(served.ok()) << served.error().to_string();
    EXPECT_EQ(reply, meet_reply_frame(announce));
  } else {
    ASSERT_FALSE(served.ok());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(served.error().to_string().rfind("rendezvous meet protocol error: read probe: ", 0),
              0u);
    EXPECT_TRUE(reply.empty());
  }
}

// The limit is inclusive: 4096 bytes are answered and 4097 are not. A probe with no bytes still
// gets its reply.
INSTANTIATE_TEST_SUITE_P(Sizes, MeetProbe,
                         ::testing::Values(ProbeCase{"empty", 0, true},
                                           ProbeCase{"full", 4096, true},
                                           ProbeCase{"too_long", 4097, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MeetProbe, ClosedEndpointEndsTheCall) {
  auto meet = loopback_endpoint({std::string(kAlpnPairMeet)});
  // Closed before the call, so no thread is needed: serve_meet_probes has to return with an error
  // and not wait.
  meet->close();
  auto served = serve_meet_probes(*meet, meet->addr());
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().to_string(),
            "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

}  // namespace
}  // namespace qel::net
