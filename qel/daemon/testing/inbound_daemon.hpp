#pragma once
// A daemon that serves peers as the scenarios' serving daemon does: a QUIC network host on
// loopback with no seed proof (so any key may connect), a broker, and an inbound dispatcher with
// every host the daemon has (daemon_inbound_routes), its stores in a temporary data home. And
// peers to play against it: bare network hosts with keys of their own, members of its subnet or
// strangers. For tests of what a peer can make the daemon hold, through the real wiring.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "qel/base/logger.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/testing/loopback_setup.hpp"
#include "qel/net/host/net_host.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/net/testing/recording_subscriber.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/node_secret.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scoped_env.hpp"

namespace qel::daemon::testing {

inline constexpr std::string_view kServedSubnet = "s1";

struct InboundDaemonOptions {
  // The bound on the broker's network operations (sends waiting for a peer among them).
  std::optional<std::chrono::milliseconds> op_bound;
  // Applied to the dispatcher's configuration before it starts.
  std::function<void(DispatchConfig&)> tune;
};

class InboundDaemon {
 public:
  explicit InboundDaemon(const std::filesystem::path& root, InboundDaemonOptions options = {})
      : root_(root),
        home_env_("QEL_HOME", (root / "home").c_str()),
        runtime_env_("XDG_RUNTIME_DIR", (root / "run").c_str()) {
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(home().identity_dir());
    store::SubnetStore subnets = store::SubnetStore::load(home().subnet_path());
    if (!subnets.create(std::string(kServedSubnet)) || !subnets.save(home().subnet_path()))
      throw std::runtime_error("subnet store");

    DaemonSetup c = serving_setup(root_);
    c.logger = log_;
    c.net.op_bound = options.op_bound;
    if (options.tune) options.tune(c.dispatch->config);
    auto daemon = Daemon::start(std::move(c));
    if (!daemon) throw std::runtime_error(daemon.error().message);
    daemon_ = std::move(*daemon);
  }

  // Makes `node` an active member of the served subnet.
  void add_member(const std::string& node) {
    store::RosterStore roster = store::RosterStore::load(home().roster_path());
    roster.upsert({node, std::string(kServedSubnet), "", "", std::nullopt, "", 1});
    if (!roster.save(home().roster_path())) throw std::runtime_error("roster");
  }

  BrokerSocket socket() const { return daemon_->socket(); }
  std::string node_id() const { return daemon_->node_id(); }
  net::NetAddr addr() const { return daemon_->host().host().endpoint().addr(); }
  net::NetHost& net() { return daemon_->host().host(); }
  InboundDispatcher& dispatcher() { return *daemon_->dispatcher(); }
  MemoryLogger& log() { return *log_; }
  // The data home this daemon serves: the one QEL_HOME names while it runs.
  static store::DataHome home() { return store::DataHome::of_process(); }

 private:
  std::filesystem::path root_;
  test_support::ScopedEnv home_env_, runtime_env_;  // outlive every component, which read them
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::unique_ptr<Daemon> daemon_;
};

// A peer of the daemon: a bare network host with a key of its own, dialed to the daemon, that
// opens streams, writes on them and reads what comes back.
class PeerNode {
 public:
  explicit PeerNode(const InboundDaemon& daemon) {
    net::NetHostConfig c;
    c.secret_key = net::testing::random_seed();
    c.bind_mode = net::kBindLoopback;
    c.lan_lookup_off = true;
    auto host = net::NetHost::start(std::move(c));
    if (!host.ok()) throw std::runtime_error("peer host");
    host_ = std::move(*host);
    auto dialed = host_->dial(daemon.addr());
    if (!dialed.ok()) throw std::runtime_error("dial: " + dialed.error().message);
    conn_ = dialed->conn_id;
  }

  std::string id() const { return host_->node_id_hex(); }
  net::NetHost& net() { return *host_; }
  // Ends the connection and every stream on it, as a peer that leaves does.
  void leave() { host_.reset(); }

  // A stream with `bytes` sent on it (and finished when asked), followed for its answer.
  struct Stream {
    uint64_t id = 0;
    std::shared_ptr<net::testing::RecordingSubscriber> answer;
  };
  Stream open(std::string_view bytes = {}, bool finish = false) {
    auto sid = host_->open_stream(conn_);
    if (!sid.ok()) throw std::runtime_error("open: " + sid.error().message);
    Stream s{*sid, std::make_shared<net::testing::RecordingSubscriber>()};
    if (!host_->subscribe_stream(s.id, s.answer, 0).ok()) throw std::runtime_error("subscribe");
    if (!bytes.empty() || finish) send(s, bytes, finish);
    return s;
  }
  IoStatus try_send(const Stream& s, std::string_view bytes, bool finish) {
    return host_->send_on_stream(s.id, {bytes.begin(), bytes.end()}, finish);
  }
  void send(const Stream& s, std::string_view bytes, bool finish) {
    auto sent = try_send(s, bytes, finish);
    if (!sent.ok()) throw std::runtime_error("send: " + sent.error().message);
  }

  // What came back on the stream until the daemon ended it, or none by the deadline.
  static std::optional<std::string> answer_by(const Stream& s,
                                              std::chrono::steady_clock::time_point deadline) {
    const bool ended = s.answer->wait_until(
        [](const auto& events) {
          return !events.empty() && std::holds_alternative<net::NetStreamEnd>(events.back());
        },
        deadline);
    if (!ended) return std::nullopt;
    std::string bytes;
    for (const auto& event : s.answer->events())
      if (const auto* chunk = std::get_if<net::NetStreamChunk>(&event))
        bytes.append(chunk->data.begin(), chunk->data.end());
    return bytes;
  }

 private:
  std::unique_ptr<net::NetHost> host_;
  uint64_t conn_ = 0;
};

// A peer that opens streams and writes on them on a bare QUIC connection and never reads what
// comes back: its flow control holds the daemon's sends once the windows are full.
class SilentPeer {
 public:
  explicit SilentPeer(const InboundDaemon& daemon)
      : endpoint_(net::testing::loopback_endpoint({std::string(net::kAlpnNet)})) {
    auto conn =
        endpoint_->connect(daemon.addr(), std::string(net::kAlpnNet), net::testing::generous());
    if (!conn.ok()) throw std::runtime_error("connect: " + conn.error().to_string());
    conn_ = std::move(*conn);
  }
  std::string id() const { return net::node_id_hex(endpoint_->id()); }
  // Opens a stream and writes `bytes` on it; the stream stays open and is never read.
  void open(std::string_view bytes) {
    auto stream = conn_->open_stream(net::testing::generous());
    if (!stream.ok()) throw std::runtime_error("open: " + stream.error().message);
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    if (!(*stream)->write(data, net::testing::generous()).ok()) throw std::runtime_error("write");
    streams_.push_back(std::move(*stream));
  }

 private:
  std::unique_ptr<net::QuicEndpoint> endpoint_;
  std::shared_ptr<net::QuicConnection> conn_;
  std::vector<std::unique_ptr<net::QuicStream>> streams_;
};

}  // namespace qel::daemon::testing
