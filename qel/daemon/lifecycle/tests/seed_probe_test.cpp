// The liveness probe against seed-socket servers that answer well, answer wrongly, or not at all.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "qel/daemon/lifecycle/seedmap.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/platform/local_socket.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;

// One connection served by `handle` on a thread of its own.
class SeedServer {
 public:
  SeedServer(const std::string& dir, const std::string& name,
             std::function<void(const platform::LocalStream&)> handle)
      : listener_(platform::listen_local_in(dir, name)) {
    if (!listener_.ok()) return;
    thread_ = std::thread([this, handle = std::move(handle)] {
      auto conn = listener_->accept();
      if (!conn.ok()) return;
      handle(*conn);
      // Hold the connection, reading whatever else comes, until the probe is done with it.
      char buf[256];
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (true) {
        auto n = conn->read_some(buf, sizeof buf, limit);
        if (!n.ok() || *n == 0) break;
      }
    });
  }
  ~SeedServer() { join(); }
  // Waits for the served connection to end (the probe closes it).
  void join() {
    if (listener_.ok()) listener_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.ok(); }

 private:
  IoResult<platform::LocalListener> listener_;
  std::thread thread_;
};

class SeedProbeTest : public testing::Test {
 protected:
  // The bound is generous unless it is what a test is about: a loaded machine may take a
  // while to run the stand-in server's thread, and no answer in time reads as a silent server.
  SeedProbeTarget target(std::chrono::milliseconds bound = 60s) const {
    SeedProbeTarget t;
    t.socket_dir = dir_;
    t.dir_owner = ::geteuid();
    t.name = "qel-daemon-seed-0123456789abcdef.sock";
    t.io_bound = bound;
    return t;
  }
  void write(const platform::LocalStream& conn, std::string_view kind) {
    ASSERT_TRUE(write_frame(conn, Envelope::make(kind, json::Value())).ok());
  }

  test_support::ScratchDir scratch_;
  std::string dir_ = (scratch_.path() / "sock").string();
};

TEST_F(SeedProbeTest, PongAfterHelloAndPingSucceeds) {
  std::vector<std::string> seen;
  SeedServer server(dir_, target().name, [&](const platform::LocalStream& conn) {
    for (int i = 0; i < 2; ++i) {
      auto frame = read_frame(conn, std::chrono::steady_clock::now() + 20s);
      if (!frame.ok()) return;
      seen.push_back(frame->kind);
      if (frame->kind == "ping") {
        EXPECT_TRUE(frame->payload.is_null());
        write(conn, "pong");
      }
    }
  });
  ASSERT_TRUE(server.ok());
  auto result = ping_seed(target());
  EXPECT_TRUE(result.ok()) << result.error().message;
  server.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "ping"}));
}

TEST_F(SeedProbeTest, AFrameOfItsOwnBeforePongFailsTheProbe) {
  SeedServer server(dir_, target().name, [&](const platform::LocalStream& conn) {
    write(conn, "hello");
    // The probe may already have hung up on the "hello": this write may fail.
    (void)write_frame(conn, Envelope::make("pong", json::Value()));
  });
  ASSERT_TRUE(server.ok());
  auto result = ping_seed(target());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoKind::InvalidData);
  EXPECT_EQ(result.error().message, "expected pong");
}

TEST_F(SeedProbeTest, ASilentServerFailsTheProbeWithinItsBound) {
  SeedServer server(dir_, target().name, [](const platform::LocalStream&) {});
  ASSERT_TRUE(server.ok());
  auto result = ping_seed(target(100ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoKind::TimedOut);
  EXPECT_FALSE(daemon_is_up(target(100ms)));
}

TEST_F(SeedProbeTest, NothingListeningIsDown) {
  ASSERT_TRUE(platform::listen_local_in(dir_, "other.sock").ok());  // creates the directory
  EXPECT_FALSE(ping_seed(target()).ok());
  EXPECT_FALSE(daemon_is_up(target()));
}

TEST_F(SeedProbeTest, ADirectoryOfAnotherOwnerIsNotTrusted) {
  SeedServer server(dir_, target().name, [&](const platform::LocalStream& conn) {
    (void)read_frame(conn, std::chrono::steady_clock::now() + 20s);
    (void)read_frame(conn, std::chrono::steady_clock::now() + 20s);
    write(conn, "pong");
  });
  ASSERT_TRUE(server.ok());
  SeedProbeTarget other = target();
  other.dir_owner = ::geteuid() + 1;
  auto result = ping_seed(other);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoKind::PermissionDenied);
}

}  // namespace
}  // namespace qel::daemon
