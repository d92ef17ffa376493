// Which writes to a brain connection are bounded: a session's output to a subscriber is, a
// reply or a network event is not (a busy brain keeps its connection).

#include "qel/daemon/protocol/conn_writer.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/eventually.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;

// Far more than a local socket buffers, so a writer blocks until the other side reads.
constexpr size_t kBig = 8u << 20;

struct Pair {
  std::shared_ptr<ConnWriter> writer;
  platform::LocalStream brain;
};

Pair connected(std::chrono::milliseconds subscriber_limit) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<ConnWriter>(platform::LocalStream(fds[0]), subscriber_limit),
          platform::LocalStream(fds[1])};
}

Frame bytes(size_t n, char c) {
  return std::make_shared<const std::string>(n, c);
}

// Reads until the end of the connection; the number of bytes read.
size_t drain(const platform::LocalStream& s) {
  std::string buf(1 << 16, '\0');
  size_t total = 0;
  for (;;) {
    auto n = s.read_some(buf.data(), buf.size());
    if (!n || *n == 0) return total;
    total += *n;
  }
}

// What has arrived at `s` and is not read yet.
int unread_bytes(const platform::LocalStream& s) {
  int n = 0;
  return ::ioctl(s.native_handle(), FIONREAD, &n) == 0 ? n : 0;
}

TEST(ConnWriter, AReplyWaitsForABrainBusyLongerThanTheSubscriberLimit) {
  Pair p = connected(20ms);
  IoStatus written;
  std::thread t([&] {
    written = p.writer->write(bytes(kBig, 'r'));
    p.writer.reset();  // closes the connection once the reply is out
  });
  // The reply is under way: its first bytes wait in the brain's socket.
  EXPECT_TRUE(test_support::eventually([&] { return unread_bytes(p.brain) > 0; }));
  // The brain stays busy elsewhere, well past the limit: only time passing can show that.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(drain(p.brain), kBig);
  t.join();
  EXPECT_TRUE(written.ok()) << written.error().message;
}

TEST(ConnWriter, AStalledSubscriberWriteEndsTheConnectionAndLaterWritesFailAtOnce) {
  Pair p = connected(50ms);
  auto stalled = p.writer->write_to_subscriber(bytes(kBig, 'o'));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind, IoKind::TimedOut);
  auto after = p.writer->write(bytes(1, 'x'));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, IoKind::BrokenPipe);
  // The brain reads what had gone out, then the end.
  EXPECT_LT(drain(p.brain), kBig);
}

TEST(ConnWriter, ASubscriberWriteBehindAStuckReplyIsBoundedAndFreesTheReply) {
  Pair p = connected(50ms);
  IoStatus reply;
  std::thread t([&] { reply = p.writer->write(bytes(kBig, 'r')); });
  // Whichever write takes the connection first, the subscriber's ends within its bound and
  // ends the connection, so the reply stuck on the same brain fails instead of hanging.
  auto output = p.writer->write_to_subscriber(bytes(kBig, 'o'));
  t.join();
  EXPECT_FALSE(output.ok());
  EXPECT_FALSE(reply.ok());
}

}  // namespace
}  // namespace qel::daemon
