#pragma once
// A daemon that serves peers as the scenarios' serving daemon does: a QUIC network host on
// loopback with no seed proof (so any key may connect), a broker, and an inbound dispatcher with
// every host the daemon has (daemon_inbound_routes), its stores in a temporary data home, to
// play peers against (peer_nodes.hpp), members of its subnet or strangers. For tests of what a
// peer can make the daemon hold, through the real wiring.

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
#include "qel/daemon/testing/peer_nodes.hpp"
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
  // Applied to the daemon's peer bounds before it starts.
  std::function<void(PeerBounds&)> tune;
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
    if (options.tune) options.tune(c.peer_bounds);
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
  Daemon& daemon() { return *daemon_; }
  MemoryLogger& log() { return *log_; }
  // The data home this daemon serves: the one QEL_HOME names while it runs.
  static store::DataHome home() { return store::DataHome::of_process(); }

 private:
  std::filesystem::path root_;
  test_support::ScopedEnv home_env_, runtime_env_;  // outlive every component, which read them
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace qel::daemon::testing
