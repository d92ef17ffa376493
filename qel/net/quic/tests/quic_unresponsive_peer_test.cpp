// A peer that takes UDP packets and never answers costs each dial only its deadline, and
// abandoned dials leave nothing behind.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "qel/net/testing/quic_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/loopback_socket.hpp"
#include "testing/process_counts.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;

// A bound UDP socket nobody reads: datagrams vanish into its buffer.
class BlackHole {
 public:
  NetAddr addr_for(const NodeId& id) const {
    return NetAddr{id, {SocketAddr::v4_loopback(socket_.port())}};
  }

 private:
  test_support::LoopbackSocket socket_{SOCK_DGRAM};
};

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(QuicUnresponsivePeer, EveryDialEndsAtItsDeadlineAndLeavesNothing) {
  auto a = loopback_endpoint();
  BlackHole hole;
  NetAddr target = hole.addr_for(loopback_endpoint()->id());
  size_t fds = entries("/proc/self/fd");
  int threads = test_support::thread_count();
  for (int i = 0; i < 3; ++i) {
    auto conn = a->connect(target, std::string(kAlpnNet), after(std::chrono::milliseconds(150)));
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().deadline_expired) << conn.error().text;
  }
  // The abandoned connections are closed by the network thread right after the deadline.
  EXPECT_TRUE(test_support::eventually([&] { return a->open_connections() == 0; }))
      << a->open_connections() << " still open";
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(test_support::thread_count(), threads);

  // The endpoint is still fully usable afterwards.
  auto b = loopback_endpoint();
  EXPECT_TRUE(a->connect(b->addr(), std::string(kAlpnNet), generous()).ok());
}

// The dialer waits for its own handshake only; closing its endpoint must still end the wait
// at once, with the close as the reason, rather than at a deadline an hour away.
TEST(QuicUnresponsivePeer, ClosingTheEndpointEndsADialInProgress) {
  auto a = loopback_endpoint();
  BlackHole hole;
  NetAddr target = hole.addr_for(loopback_endpoint()->id());
  std::packaged_task<Result<std::shared_ptr<QuicConnection>, EndpointError>()> task(
      [&] { return a->connect(target, std::string(kAlpnNet), after(std::chrono::hours(1))); });
  auto dialed_later = task.get_future();
  std::thread dial_thread(std::move(task));
  (void)test_support::eventually([&] {
    return a->open_connections() > 0 ||
           dialed_later.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  a->close();
  bool ended = dialed_later.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the dial kept waiting after its endpoint closed";
  if (!ended) std::abort();  // the dial would hold the test for an hour
  dial_thread.join();
  auto dialed = dialed_later.get();
  ASSERT_FALSE(dialed.ok());
  EXPECT_FALSE(dialed.error().deadline_expired);
  EXPECT_NE(dialed.error().text.find("endpoint closed"), std::string::npos) << dialed.error().text;
}

// A peer known at several addresses is reached at a later one when the first stays silent, and
// the silent one takes only its share of the deadline.
TEST(QuicUnresponsivePeer, ASilentAddressDoesNotHideTheNextOne) {
  auto a = loopback_endpoint();
  auto b = loopback_endpoint();
  BlackHole hole;
  NetAddr target = hole.addr_for(b->id());  // 127.0.0.1, dialed first as IPv4 sorts first
  for (const auto& ip : only_family(b->addr(), true).addrs) target.addrs.push_back(ip);
  target.normalize();
  ASSERT_EQ(target.ip_addrs().size(), 2u);
  ASSERT_FALSE(target.ip_addrs().front().v6);

  auto conn = a->connect(target, std::string(kAlpnNet), after(std::chrono::milliseconds(1200)));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  EXPECT_EQ((*conn)->remote_id(), b->id());

  // Every address silent: the dial still ends at its deadline, said so.
  NetAddr silent = hole.addr_for(b->id());
  BlackHole other;
  silent.addrs.push_back(other.addr_for(b->id()).addrs.front());
  silent.normalize();
  auto none = a->connect(silent, std::string(kAlpnNet), after(std::chrono::milliseconds(200)));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().deadline_expired) << none.error().text;
}

TEST(QuicUnresponsivePeer, EndpointsReleaseTheirThreadsAndDescriptors) {
  size_t fds = entries("/proc/self/fd");
  int threads = test_support::thread_count();
  {
    auto a = loopback_endpoint();
    auto b = loopback_endpoint();
    auto conn = a->connect(b->addr(), std::string(kAlpnNet), generous());
    ASSERT_TRUE(conn.ok());
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(test_support::thread_count(), threads);
}

}  // namespace
}  // namespace qel::net
