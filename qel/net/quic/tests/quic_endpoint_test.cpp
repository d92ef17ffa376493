// Dialing, accepting and authenticating peers over loopback.

#include <gtest/gtest.h>

#include <thread>

#include "qel/net/testing/quic_test_support.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;

// Pairs of endpoints in one process dial each other over loopback: connect() gives the dialer's
// end, accept() the peer's, and the tests compare what the two ends report. The parameterized
// cases run once per address family, narrowing the target with only_family so that the dial cannot
// fall back on the other one. Refusal tests look at the dialer's error, where deadline_expired
// separates a refusal from mere silence, and some then give the acceptor 50 ms to show that no
// connection surfaced there.
struct DialCase {
  const char* name;
  bool v6;
};

class QuicDial : public ::testing::TestWithParam<DialCase> {};

TEST_P(QuicDial, BothSidesLearnEachOthersIdAndProtocol) {
  auto a = loopback_endpoint();
  auto b = loopback_endpoint();
  auto conn = a->connect(only_family(b->addr(), GetParam().v6), std::string(kAlpnNet), generous());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ((*conn)->remote_id(), b->id());
  EXPECT_EQ((*conn)->alpn(), kAlpnNet);

  auto accepted = b->accept(generous());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)->remote_id(), a->id());
  EXPECT_EQ((*accepted)->alpn(), kAlpnNet);
  // The accepting side knows the dialer by exactly one address, in the family that was dialed.
  ASSERT_EQ((*accepted)->remote_addrs().size(), 1u);
  EXPECT_EQ((*accepted)->remote_addrs()[0].v6, GetParam().v6);
}

// Both dials finish before either accept() runs on this single thread, so connect() must not
// depend on the peer's application accepting; the finished connection waits until it is asked for.
TEST_P(QuicDial, EachSideCanDialTheOther) {
  auto a = loopback_endpoint();
  auto b = loopback_endpoint();
  auto ab = a->connect(only_family(b->addr(), GetParam().v6), std::string(kAlpnNet), generous());
  auto ba = b->connect(only_family(a->addr(), GetParam().v6), std::string(kAlpnNet), generous());
  ASSERT_TRUE(ab.ok()) << ab.error().to_string();
  ASSERT_TRUE(ba.ok()) << ba.error().to_string();
  EXPECT_TRUE(a->accept(generous()).has_value());
  EXPECT_TRUE(b->accept(generous()).has_value());
}

// The close can arrive while connect() is still returning, and the dial must count as successful
// all the same. Waiting for the close in each round keeps the ten dials and the ten accepts in
// step.
TEST_P(QuicDial, APeerThatClosesRightAfterAcceptingWasStillDialed) {
  auto a = loopback_endpoint();
  auto b = loopback_endpoint();
  std::thread closer([&] {
    for (int i = 0; i < 10; ++i)
      if (auto accepted = b->accept(generous())) (*accepted)->close();
  });
  for (int i = 0; i < 10; ++i) {
    auto conn =
        a->connect(only_family(b->addr(), GetParam().v6), std::string(kAlpnNet), generous());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    EXPECT_EQ((*conn)->remote_id(), b->id());
    EXPECT_TRUE((*conn)->wait_closed(generous()));
  }
  closer.join();
}

// The generator supplies the suffix of each test name, so a failure reads as ipv4 or ipv6 rather
// than an index.
INSTANTIATE_TEST_SUITE_P(Loopback, QuicDial,
                         ::testing::Values(DialCase{"ipv4", false}, DialCase{"ipv6", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicRefusal, WrongNodeIdIsRefusedDuringTheHandshake) {
  auto a = loopback_endpoint();
  auto b = loopback_endpoint();
  auto imposter = loopback_endpoint();
  NetAddr target = b->addr();
  target.id = imposter->id();  // b's address, somebody else's key
  auto conn = a->connect(target, std::string(kAlpnNet), generous());
  ASSERT_FALSE(conn.ok());
  // The dialer must learn of the mismatch from the handshake itself, not by running out of time.
  EXPECT_FALSE(conn.error().deadline_expired);
  EXPECT_NE(conn.error().to_string().find("connect failed: "), std::string::npos);
  EXPECT_NE(conn.error().text.find("not the dialed node id"), std::string::npos)
      << conn.error().text;
  // The acceptor must not be handed a connection whose dialer turned it down.
  EXPECT_FALSE(b->accept(after(std::chrono::milliseconds(50))).has_value());
}

TEST(QuicRefusal, ClientWithoutCertificateIsRefused) {
  EndpointSpec spec;
  spec.secret_key = random_seed();
  // The dialer has a key of its own but withholds the certificate, so the acceptor has nothing to
  // read its id from.
  spec.present_client_certificate = false;
  auto anonymous = QuicEndpoint::bind(spec);
  ASSERT_TRUE(anonymous.ok());
  auto b = loopback_endpoint();
  auto conn = (*anonymous)->connect(b->addr(), std::string(kAlpnNet), generous());
  ASSERT_FALSE(conn.ok());
  EXPECT_FALSE(conn.error().deadline_expired) << conn.error().text;
  EXPECT_FALSE(b->accept(after(std::chrono::milliseconds(50))).has_value());
}

TEST(QuicRefusal, UnknownProtocolIdentifierIsRefused) {
  auto a = loopback_endpoint();
  // This endpoint is given kAlpnNet alone, so the dial below shares no protocol with it.
  auto b = loopback_endpoint({std::string(kAlpnNet)});
  auto conn = a->connect(b->addr(), std::string(kAlpnPairMeet), generous());
  ASSERT_FALSE(conn.ok());
  EXPECT_FALSE(conn.error().deadline_expired) << conn.error().text;
  // Searching backwards from position 0 can match only at 0, which makes this a check that the
  // text starts with the prefix.
  EXPECT_EQ(conn.error().to_string().rfind("connect failed: ", 0), 0u);
}

TEST(QuicRefusal, AddressWithoutIpFailsAtOnce) {
  auto a = loopback_endpoint();
  // An id that no endpoint holds, so the lookup finds nothing.
  NetAddr bare{node_id_from_seed(random_seed()), {}};
  auto conn = a->connect(bare, std::string(kAlpnNet), generous());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().to_string().rfind("connect failed: ", 0), 0u);
}

TEST(QuicLifecycle, ClosingOneSideIsSeenByTheOther) {
  auto a = loopback_endpoint();
  auto b = loopback_endpoint();
  auto conn = a->connect(b->addr(), std::string(kAlpnNet), generous());
  ASSERT_TRUE(conn.ok());
  auto accepted = b->accept(generous());
  ASSERT_TRUE(accepted.has_value());
  (*conn)->close();
  // The close travels to the peer asynchronously, so this side waits for it instead of testing
  // is_closed() straight away.
  EXPECT_TRUE((*accepted)->wait_closed(generous()));
  EXPECT_TRUE((*conn)->is_closed());
}

TEST(QuicLifecycle, ClosedEndpointAcceptsNothing) {
  auto a = loopback_endpoint();
  a->close();
  EXPECT_TRUE(a->is_closed());
  EXPECT_FALSE(a->accept(generous()).has_value());
}

}  // namespace
}  // namespace qel::net
