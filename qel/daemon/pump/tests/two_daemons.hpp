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

#include "qel/daemon/inbound/dispatcher.hpp"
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
  ~TwoDaemons() override {
    stop_ = true;
    dispatch_stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (dispatch_.joinable()) dispatch_.join();
    if (dispatcher_) dispatcher_->shutdown();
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

  std::shared_ptr<RegistryHost> a_registry() {
    if (!registry_a_) {
      RegistryHostOptions o;
      o.logger = log_;
      registry_a_ = std::make_shared<RegistryHost>(
          a_.node_id(), store::EpochCounter::open(a_home() / "epoch.json"), a_home() / "registry",
          std::move(o));
    }
    return registry_a_;
  }

  void start_dispatcher(InboundRoutes routes) {
    DispatchConfig config;
    config.broker = b_.socket();
    config.dirs = {b_home() / "owlery", b_home() / "releases", b_home() / "scratch"};
    config.tick = 10ms;
    config.logger = b_log_;
    config.roster = b_home() / "identity" / "roster.json";
    RegistryHostOptions o;
    o.logger = b_log_;
    auto registry =
        std::make_shared<RegistryHost>(b_.node_id(), store::EpochCounter::open(b_home() / "epoch"),
                                       b_home() / "registry", std::move(o));
    dispatcher_ = std::make_unique<InboundDispatcher>(config, std::move(routes), registry);
    dispatch_ = std::thread([this] { (void)dispatcher_->run_dispatch(dispatch_stop_); });
  }

  void start_pump(PumpSteps steps, PumpOptions options = {}) {
    options.logger = log_;
    json::Value addr = b_.host().addr_json();
    const std::string b = b_.node_id();
    PeerAddrResolver resolver = [addr, b](const std::string& node) -> std::optional<json::Value> {
      if (node != b) return std::nullopt;
      return addr;
    };
    pump_ = std::thread(
        [this, steps = std::make_shared<PumpSteps>(std::move(steps)), resolver, options]() mutable {
          pump_result_ = run_pump_loop(a_.socket(), a_.node_id(), a_paths(), resolver,
                                       std::move(*steps), stop_, options);
        });
  }
  // One pass of the pump on this thread, with the given steps; how the pump ended.
  IoStatus one_pass(PumpSteps steps, PumpOptions options = {}) {
    options.logger = log_;
    std::atomic<bool> stop{false};
    options.sleep = [&](std::chrono::milliseconds) { stop = true; };
    json::Value addr = b_.host().addr_json();
    const std::string b = b_.node_id();
    PeerAddrResolver resolver = [addr, b](const std::string& node) -> std::optional<json::Value> {
      if (node != b) return std::nullopt;
      return addr;
    };
    return run_pump_loop(a_.socket(), a_.node_id(), a_paths(), resolver, std::move(steps), stop,
                         options);
  }
  // Stops the pump and tells how it ended.
  IoStatus stop_pump() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    return pump_result_;
  }

  test_support::ScratchDir dir_;
  // Whatever the hosts read from the data home is read from here, never from the user's.
  test_support::ScopedEnv home_{"QEL_HOME", (dir_.path() / "home").c_str()};
  testing::LoopbackBroker a_{dir_.path() / "a"};
  testing::LoopbackBroker b_{dir_.path() / "b"};
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<MemoryLogger> b_log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<RegistryHost> registry_a_;
  std::atomic<bool> stop_{false};  // the pump's; the peer goes on serving until the test ends
  std::atomic<bool> dispatch_stop_{false};
  std::unique_ptr<InboundDispatcher> dispatcher_;
  std::thread dispatch_;
  std::thread pump_;
  IoStatus pump_result_;
};

// Waits (bounded) until the condition holds.
using test_support::eventually;

}  // namespace qel::daemon::pump_test
