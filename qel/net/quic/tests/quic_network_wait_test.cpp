// The network thread's wait: where epoll_pwait2 is missing (kernels before 5.11, some sandboxes
// and memory checkers) the endpoint works on with epoll_wait, and a wait that fails otherwise
// ends the endpoint with its reason, logged and given to every caller, instead of leaving its
// connections and their readers waiting for a thread that is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "qel/base/logger.hpp"
#include "qel/net/testing/quic_test_support.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;
using namespace std::chrono_literals;

std::atomic<int> g_pwait2_calls{0};
std::atomic<bool> g_fail_waits{false};

int missing_pwait2(int, epoll_event*, int, const timespec*, const sigset_t*) {
  ++g_pwait2_calls;
  errno = ENOSYS;
  return -1;
}

// The system's wait until a test makes every later one fail.
int failing_pwait2(int epfd, epoll_event* events, int max, const timespec* timeout,
                   const sigset_t* mask) {
  if (g_fail_waits) {
    errno = EINVAL;
    return -1;
  }
  return ::epoll_pwait2(epfd, events, max, timeout, mask);
}

std::unique_ptr<QuicEndpoint> endpoint_waiting_with(decltype(EndpointSpec::epoll_pwait2) wait,
                                                    LoggerPtr logger = nullptr) {
  EndpointSpec spec;
  spec.secret_key = random_seed();
  spec.alpns = {std::string(kAlpnNet)};
  spec.bind_mode = kBindLoopback;
  spec.epoll_pwait2 = wait;
  spec.logger = std::move(logger);
  auto ep = QuicEndpoint::bind(spec);
  if (!ep.ok()) std::abort();
  return std::move(*ep);
}

std::string read_all(QuicStream& s) {
  std::string out;
  for (;;) {
    auto piece = s.read(1 << 16, generous());
    if (!piece.ok()) ADD_FAILURE() << piece.error().message;
    if (!piece.ok() || piece->empty()) return out;
    out.append(piece->begin(), piece->end());
  }
}

// `a` dials `b` and opens a stream with `first` on it, which `b` accepts.
struct OpenStream {
  std::shared_ptr<QuicConnection> conn;      // a's
  std::shared_ptr<QuicConnection> accepted;  // b's
  std::unique_ptr<QuicStream> out;           // a's end
  std::unique_ptr<QuicStream> in;            // b's end
};
void open_stream(QuicEndpoint& a, QuicEndpoint& b, const std::string& first, OpenStream& opened) {
  auto conn = a.connect(b.addr(), std::string(kAlpnNet), generous());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  opened.conn = *conn;
  auto accepted = b.accept(generous());
  ASSERT_TRUE(accepted.has_value());
  opened.accepted = *accepted;
  auto out = opened.conn->open_stream(generous());
  ASSERT_TRUE(out.ok()) << out.error().message;
  opened.out = std::move(*out);
  ASSERT_TRUE(opened.out->write(bytes_of(first), generous()).ok());
  auto in = opened.accepted->accept_stream(generous());
  ASSERT_TRUE(in.ok()) << in.error().message;
  opened.in = std::move(*in);
}

TEST(QuicNetworkWait, WithoutEpollPwait2BothSidesDialAndCarryStreamsWithEpollWait) {
  auto log = std::make_shared<MemoryLogger>();
  auto a = endpoint_waiting_with(missing_pwait2, log);
  auto b = endpoint_waiting_with(missing_pwait2, log);
  OpenStream s;
  ASSERT_NO_FATAL_FAILURE(open_stream(*a, *b, "hello ", s));
  const std::string payload(300 * 1024, 'q');  // more than one flight, so timers pace it
  ASSERT_TRUE(s.out->write(bytes_of(payload), generous()).ok());
  ASSERT_TRUE(s.out->finish(generous()).ok());
  EXPECT_EQ(read_all(*s.in), "hello " + payload);
  ASSERT_TRUE(s.in->write(bytes_of("done"), generous()).ok());
  ASSERT_TRUE(s.in->finish(generous()).ok());
  EXPECT_EQ(read_all(*s.out), "done");

  // Each thread asked once and then kept to epoll_wait.
  EXPECT_EQ(g_pwait2_calls.load(), 2);
  EXPECT_TRUE(log->contains("epoll_pwait2 unavailable, waiting with epoll_wait"));
  EXPECT_FALSE(a->is_closed());
}

TEST(QuicNetworkWait, AWaitThatFailsEndsTheEndpointWithItsReasonInsteadOfAHang) {
  auto log = std::make_shared<MemoryLogger>();
  auto a = endpoint_waiting_with(failing_pwait2, log);
  auto b = loopback_endpoint();
  OpenStream s;
  ASSERT_NO_FATAL_FAILURE(open_stream(*a, *b, "ping", s));

  // The peer's next packet wakes a's thread, whose following wait fails.
  g_fail_waits = true;
  ASSERT_TRUE(s.in->write(bytes_of("pong"), generous()).ok());

  const std::string reason =
      "network thread stopped: epoll_pwait2: " + std::string(strerror(EINVAL));
  // Bounded: a reader left to a thread that is gone would only see its own deadline pass.
  const auto bound = std::chrono::steady_clock::now() + 5s;
  IoError error;
  for (;;) {  // "pong" may come first
    auto piece = s.out->read(1 << 16, bound);
    if (!piece.ok()) {
      error = piece.error();
      break;
    }
    ASSERT_FALSE(piece->empty()) << "the stream was not finished";
  }
  EXPECT_NE(error.kind, IoKind::TimedOut) << error.message;
  EXPECT_NE(error.message.find(reason), std::string::npos) << error.message;
  EXPECT_TRUE(a->is_closed());
  EXPECT_TRUE(s.conn->is_closed());
  EXPECT_FALSE(a->accept(after(50ms)).has_value());
  auto again = a->connect(b->addr(), std::string(kAlpnNet), generous());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "connect failed: " + reason);
  EXPECT_TRUE(log->contains("QUIC " + reason)) << ::testing::PrintToString(log->lines());
}

}  // namespace
}  // namespace qel::net
