// What one local client can hold of the broker: connections beyond the cap are closed at once,
// a connection that sends no Hello is closed at its deadline, a frame that has begun must arrive
// whole within the frame time-out (idle time between frames costs nothing), and a client that
// asks and never reads the answers has its connection ended at the reply limit.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "qel/base/byte_order.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/testing/broker_fixture.hpp"

namespace qel::daemon::broker_test {
namespace {

using namespace std::chrono_literals;

class BrokerLimits : public BrokerFixture {
 protected:
  void start_with(std::size_t max_connections, std::chrono::milliseconds hello_timeout,
                  std::chrono::milliseconds frame_timeout,
                  std::chrono::milliseconds reply_limit = 10s) {
    start(nullptr, kDefaultRingCap, nullptr, [&](BrokerOptions& o) {
      o.max_connections = max_connections;
      o.hello_timeout = hello_timeout;
      o.frame_timeout = frame_timeout;
      o.reply_limit = reply_limit;
    });
  }
  platform::LocalStream raw() {
    auto s = platform::connect_local_in(sock_dir(), "broker.sock");
    if (!s) throw std::runtime_error("connect: " + s.error().message);
    return std::move(*s);
  }
  // True when the broker ended the connection (the read sees its end), false when it stayed
  // open until the safety deadline.
  static bool closed_by_broker(const platform::LocalStream& s) {
    char byte;
    auto r = s.read_some(&byte, 1, safety_deadline());
    return r.ok() && *r == 0;
  }
  void expect_served(TestClient& c) {
    c.send("sessions");
    EXPECT_TRUE(c.expect("sessions-reply").payload.find("sessions")->as_array().empty());
  }
};

TEST_F(BrokerLimits, ConnectionsBeyondTheCapAreClosedAndTheOthersGoOn) {
  start_with(3, 60s, 60s);
  auto served = client();  // one well-behaved client, two silent ones
  std::vector<platform::LocalStream> silent;
  silent.push_back(raw());
  silent.push_back(raw());
  ASSERT_TRUE(eventually([&] { return broker_->connection_count() == 3; }));

  auto over = raw();
  EXPECT_TRUE(closed_by_broker(over)) << "the fourth connection is closed at once";
  expect_served(*served);

  silent.pop_back();  // a place frees once its connection has ended
  ASSERT_TRUE(eventually([&] { return broker_->connection_count() == 2; }));
  auto next = client();
  expect_served(*next);
  expect_served(*served);
}

TEST_F(BrokerLimits, ASilentConnectionIsClosedAtItsHelloDeadline) {
  start_with(kMaxBrainConnections, 100ms, 60s);
  auto silent = raw();
  EXPECT_TRUE(closed_by_broker(silent));
  EXPECT_TRUE(eventually([&] { return broker_->connection_count() == 0; }));
}

TEST_F(BrokerLimits, AFrameThatStallsIsCutButIdleTimeBetweenFramesIsNot) {
  start_with(kMaxBrainConnections, 100ms, 100ms);
  auto idle = client();
  // Idle well past both time-outs, then asking: still served. The broker itself shows the time
  // has passed: each silent connection opened after the idle one's last frame is closed at its
  // own hello deadline, as long as either time-out, and three of them in turn make it well past.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(closed_by_broker(raw()));
  expect_served(*idle);

  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } stalls[] = {
      {"half a length", {0x01, 0x00}},
      {"a 16 MiB frame with one byte of its body", {0x01, 0x00, 0x00, 0x00, '{'}},
  };
  for (const auto& stall : stalls) {
    SCOPED_TRACE(stall.what);
    auto c = raw();
    ASSERT_TRUE(send_hello(c, Role::Brain).ok());
    ASSERT_TRUE(c.write_all(stall.bytes.data(), stall.bytes.size()).ok());
    EXPECT_TRUE(closed_by_broker(c));
  }
  expect_served(*idle);
}

// A client that sends request after request and reads none of the answers: once its socket
// holds all it can, the broker's reader would wait on it for good. At the reply limit the broker
// ends the connection instead, and serves everyone else meanwhile.
TEST_F(BrokerLimits, AClientThatNeverReadsItsAnswersIsEndedAtTheReplyLimit) {
  start_with(kMaxBrainConnections, 60s, 60s, 100ms);
  auto other = client();
  auto deaf = raw();
  ASSERT_TRUE(send_hello(deaf, Role::Brain).ok());
  const auto request = encode_frame(Envelope::make("sessions", nullptr));
  ASSERT_TRUE(request.ok());
  // Each write is bounded, so a broker that never lets go shows as a write that timed out.
  std::optional<IoError> refused;
  for (int i = 0; i < 100000 && !refused; ++i) {
    auto written = deaf.write_all(request->data(), request->size(), safety_deadline());
    if (!written.ok()) refused = written.error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->kind, IoKind::TimedOut) << "the broker ended the connection";
  EXPECT_TRUE(eventually([&] { return broker_->connection_count() == 1; }));
  expect_served(*other);
}

}  // namespace
}  // namespace qel::daemon::broker_test
