// Two whole daemons in one process: each a broker with its own QUIC network host, configured
// differently (one asks no time server, the other asks a local one), each writing through its
// own logger. They serve sessions and carry a stream to each other, then both are stopped and
// joined, and the process holds no thread and no descriptor more than before.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/testing/broker_client.hpp"
#include "qel/net/testing/loopback_sntp.hpp"
#include "testing/process_counts.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using broker_test::eventually;
using broker_test::TestClient;

struct DaemonConfig {
  std::string name;
  std::vector<std::string> ntp_servers;  // none: the ceremony clock asks nobody
};

// One daemon: its data under `dir`, built as a whole (its QUIC host and its broker serving on a
// thread of its own), and a logger of its own.
class NamedDaemon {
 public:
  NamedDaemon(const fs::path& root, DaemonConfig config) : name_(config.name), dir_(root / name_) {
    fs::create_directories(dir_ / "identity");
    fs::create_directories(dir_ / "sock");
    fs::permissions(dir_ / "sock", fs::perms::owner_all);
    if (sodium_init() < 0) std::abort();

    DaemonSetup c;
    c.logger = log;
    randombytes_buf(c.net.secret_key.data(), c.net.secret_key.size());
    c.net.bind_mode = net::kBindLoopback;
    c.net.lan_lookup_off = true;
    c.net.home = net::PairingHome{dir_ / "identity"};
    c.net.label = name_;
    c.net.machine_id = name_ + "-machine";
    c.net.ntp_servers = std::move(config.ntp_servers);
    c.wire_home = false;
    c.broker.socket_name = "broker.sock";
    c.broker.socket_dir = (dir_ / "sock").string();
    c.broker.journal_path = dir_ / "effects.log";
    auto daemon = Daemon::start(std::move(c));
    if (!daemon) throw std::runtime_error(daemon.error().message);
    daemon_ = std::move(*daemon);
  }
  ~NamedDaemon() { stop(); }

  // Ends the broker (connections, sessions, every thread), then the host.
  void stop() {
    if (!daemon_) return;
    daemon_->stop();
    EXPECT_EQ(daemon_->broker().thread_count(), 0u) << name_;
    daemon_.reset();
  }

  std::unique_ptr<TestClient> client() const {
    return std::make_unique<TestClient>((dir_ / "sock").string(), "broker.sock");
  }
  QuicNetHost& host() { return daemon_->host(); }
  std::string id() const { return daemon_->node_id(); }

  const std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();

 private:
  std::string name_;
  fs::path dir_;
  std::unique_ptr<Daemon> daemon_;
};

// Spawns `cat` for the endpoint, types into it as endpoint input and reads it back.
void serve_a_session(TestClient& c, const std::string& endpoint) {
  c.send_json("spawn", R"({"program":"cat","rows":24,"cols":80,"endpoint":")" + endpoint + "\"}");
  (void)c.expect("spawned");
  json::Value input = json::Value::object();
  input.set("endpoint", endpoint);
  input.set("data_b64", b64_encode("from " + endpoint + "\n"));
  c.send("endpoint-input", std::move(input));
  EXPECT_TRUE(c.expect("endpoint-injected").payload.find("delivered")->as_bool());
  c.await_output("from " + endpoint + "\r\n");
}

TEST(TwoDaemons, ConfiguredApartLoggingApartAndLeavingNothingRunningOnceStopped) {
  test_support::ScratchDir scratch;
  // Both daemons share one data home and one runtime directory, set before any thread exists.
  fs::create_directories(scratch.path() / "run");
  fs::permissions(scratch.path() / "run", fs::perms::owner_all);
  test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (scratch.path() / "run").c_str());
  test_support::ScopedEnv home("QEL_HOME", (scratch.path() / "home").c_str());

  const int threads_before = test_support::thread_count();
  const int fds_before = test_support::open_fd_count();
  int threads_running = 0, fds_running = 0;
  {
    net::testing::LoopbackSntp time_server(42);
    NamedDaemon quiet(scratch.path(), {"quiet", {}});
    NamedDaemon timed(scratch.path(), {"timed", {time_server.server()}});

    // Configured apart: one ceremony clock asks no time server, the other asks its own.
    EXPECT_TRUE(quiet.host().ntp_servers().empty());
    const uint64_t system_now = net::system_unix_secs();
    EXPECT_GE(timed.host().ceremony_now(), system_now + 41);
    EXPECT_LE(quiet.host().ceremony_now(), net::system_unix_secs());
    EXPECT_EQ(time_server.requests(), 1);

    // Each serves a session of its own.
    auto cq = quiet.client();
    auto ct = timed.client();
    serve_a_session(*cq, "alpha");
    serve_a_session(*ct, "beta");

    // And a stream goes from one to the other through both brokers.
    json::Value dial = json::Value::object();
    dial.set("addr", timed.host().addr_json());
    cq->send("net-dial", std::move(dial));
    auto dialed = cq->expect("net-dialed");
    ASSERT_NE(dialed.payload.find("conn_id"), nullptr);
    cq->send_json(
        "net-stream-open",
        R"({"conn_id":)" + std::to_string(dialed.payload.find("conn_id")->as_uint()) + "}");
    const uint64_t stream = cq->expect("net-stream-opened").payload.find("stream_id")->as_uint();
    json::Value send = json::Value::object();
    send.set("stream_id", json::Value::uint(stream));
    send.set("data_b64", b64_encode("between daemons"));
    send.set("finish", true);
    cq->send("net-stream-send", std::move(send));
    EXPECT_TRUE(eventually([&] {
      ct->send("net-streams");
      const Envelope reply = ct->expect("net-streams-reply");
      for (const auto& s : reply.payload.find("streams")->as_array())
        if (s.find("remote_id_hex")->as_string() == quiet.id() && s.find("finished")->as_bool())
          return true;
      return false;
    }));

    // Each daemon spoke through its own logger, and only there.
    EXPECT_TRUE(quiet.log->contains("ENDPOINT_INJECT:alpha"));
    EXPECT_FALSE(quiet.log->contains("ENDPOINT_INJECT:beta"));
    EXPECT_TRUE(timed.log->contains("ENDPOINT_INJECT:beta"));
    EXPECT_FALSE(timed.log->contains("ENDPOINT_INJECT:alpha"));
    EXPECT_TRUE(timed.log->contains("NTP_TOTP_OFFSET: ceremony clock corrected by"));
    EXPECT_FALSE(quiet.log->contains("NTP_TOTP_OFFSET"));

    threads_running = test_support::thread_count();
    fds_running = test_support::open_fd_count();
    // Both stopped and joined while their clients are still connected.
    quiet.stop();
    timed.stop();
  }
  EXPECT_EQ(test_support::thread_count(), threads_before);
  EXPECT_EQ(test_support::open_fd_count(), fds_before);
  std::cout << "threads: before " << threads_before << ", running " << threads_running << ", after "
            << test_support::thread_count() << "; descriptors: before " << fds_before
            << ", running " << fds_running << ", after " << test_support::open_fd_count() << "\n";
}

}  // namespace
}  // namespace qel::daemon
