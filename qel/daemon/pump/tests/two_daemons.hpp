#pragma once
// Two daemons on loopback QUIC for the pump's pulling steps: A runs a pump with the steps a test
// gives it, B an inbound dispatcher with the routes a test gives it. A's pump files lie flat in
// its home; B's stores in B's home, named to its hosts explicitly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/pump/pump_loop.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/store/visibility.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::pump_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TwoDaemons : public ::testing::Test {
 protected:
  // The pump ends before the dispatcher it talks to.
  ~TwoDaemons() override {
    test_over_ = true;
    test_over_.notify_all();
    (void)a_.daemon().stop_pump();
    (void)b_.daemon().stop_dispatch();
  }

  fs::path a_home() const { return dir_.path() / "a" / "home"; }
  fs::path b_home() const { return dir_.path() / "b"; }

  PumpPaths a_paths() const {
    const fs::path h = a_home();
    PumpPaths p;
    p.owlery = h / "owlery";
    p.context = h / "context";
    p.notifs_db = h / "notifs.db";
    p.scratch = h / "scratch";
    p.subnet_store = h / "subnet.json";
    p.visibility = h / "visibility.json";
    p.pump_ops = h / "pump-ops.json";
    p.releases = h / "releases";
    p.release_keys = h / "release-keys.json";
    p.sync_pull_now = h / "sync-pull-now";
    p.advertise_now = h / "advertise-now";
    p.peer_addrs = h / "peer-addrs.json";
    p.heartbeat = h / "pump-heartbeat.json";
    p.rotation_pending = h / "rotation-pending.json";
    return p;
  }

  // Both in subnet "s", each the other's only member; `synced` is synced into "s" on both.
  void membership(const std::string& synced) {
    fs::create_directories(a_home());
    store::SubnetStore sa, sb;
    ASSERT_TRUE(sa.create("s").ok());
    ASSERT_TRUE(sb.create("s").ok());
    ASSERT_TRUE(sa.save(a_paths().subnet_store).ok());
    ASSERT_TRUE(sb.save(b_home() / "identity" / "subnet.json").ok());
    store::RosterStore ra, rb;
    ra.upsert({b_.node_id(), "s", "", "", std::nullopt, "", 1});
    rb.upsert({a_.node_id(), "s", "", "", std::nullopt, "", 1});
    ASSERT_TRUE(ra.save(a_home() / "roster.json").ok());
    ASSERT_TRUE(rb.save(b_home() / "identity" / "roster.json").ok());
    store::VisibilityStore v;
    v.set_sync_list(synced, {"s"});
    ASSERT_TRUE(v.save(a_paths().visibility).ok());
    ASSERT_TRUE(v.save(b_home() / "identity" / "visibility.json").ok());
  }

  std::shared_ptr<RegistryHost> a_registry() { return a_.daemon().registry(); }

  void start_dispatcher(InboundRoutes routes) {
    DaemonDispatch dispatch;
    dispatch.config.dirs = {b_home() / "owlery", b_home() / "releases", b_home() / "scratch"};
    dispatch.config.tick = 10ms;
    dispatch.config.logger = b_log_;
    dispatch.config.roster = b_home() / "identity" / "roster.json";
    dispatch.routes = std::move(routes);
    ASSERT_TRUE(b_.daemon().start_dispatch(std::move(dispatch)).ok());
  }

  void start_pump(PumpSteps steps, PumpOptions options = {}) {
    DaemonPump pump;
    pump.paths = a_paths();
    pump.resolver = b_resolver();
    pump.options = std::move(options);
    pump.options.logger = log_;
    pump.steps = [steps = std::make_shared<PumpSteps>(std::move(steps))](
                     const std::shared_ptr<RegistryHost>&) { return std::move(*steps); };
    ASSERT_TRUE(a_.daemon().start_pump(std::move(pump)).ok());
  }
  // Answers with B's address for B alone.
  PeerAddrResolver b_resolver() {
    json::Value addr = b_.host().addr_json();
    const std::string b = b_.node_id();
    return [addr, b](const std::string& node) -> std::optional<json::Value> {
      if (node != b) return std::nullopt;
      return addr;
    };
  }
  // One pass of the pump on this thread, with the given steps; how the pump ended.
  IoStatus one_pass(PumpSteps steps, PumpOptions options = {}) {
    options.logger = log_;
    std::atomic<bool> stop{false};
    options.sleep = [&](std::chrono::milliseconds) { stop = true; };
    return run_pump_loop(a_.socket(), a_.node_id(), a_paths(), b_resolver(), std::move(steps),
                         stop, options);
  }
  // Stops the pump and tells how it ended.
  IoStatus stop_pump() { return a_.daemon().stop_pump(); }

  test_support::ScratchDir dir_;
  // Whatever the hosts read from the data home is read from here, never from the user's.
  test_support::ScopedEnv home_{"QEL_HOME", (dir_.path() / "home").c_str()};
  // Set as the test ends, for hosts a test holds open until then.
  std::atomic<bool> test_over_{false};
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<MemoryLogger> b_log_ = std::make_shared<MemoryLogger>();
  // Each daemon's registry where its pump or dispatcher keeps it; the peer goes on serving
  // until the test ends.
  testing::LoopbackBroker a_{
      dir_.path() / "a", kDefaultRingCap,
      DaemonRegistry{a_home() / "epoch.json", a_home() / "registry", {.logger = log_}}};
  testing::LoopbackBroker b_{
      dir_.path() / "b", kDefaultRingCap,
      DaemonRegistry{b_home() / "epoch", b_home() / "registry", {.logger = b_log_}}};
};

// Waits (bounded) until the condition holds.
using test_support::eventually;

}  // namespace qel::daemon::pump_test
