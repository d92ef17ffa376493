#pragma once
// A pump of node kSelf with one peer, kPeer, the other member of subnet "s", behind a broker over
// a PumpNetHost: every stream the pump sends is recorded, and the peer never answers. The pump's
// files lie flat in a scratch directory; a test names there the paths its step needs beyond
// those of every pass.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "qel/base/logger.hpp"
#include "qel/daemon/pump/pump_loop.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/daemon/testing/pump_net_host.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::testing {

class OnePeerPumpTest : public ::testing::Test {
 protected:
  OnePeerPumpTest() {
    paths_.scratch = dir_.path() / "scratch";
    paths_.subnet_store = dir_.path() / "subnet.json";
    paths_.pump_ops = dir_.path() / "pump-ops.json";
    paths_.peer_addrs = dir_.path() / "peer-addrs.json";
    paths_.heartbeat = dir_.path() / "pump-heartbeat.json";
    store::SubnetStore s;
    EXPECT_TRUE(s.create("s").ok());
    EXPECT_TRUE(s.save(paths_.subnet_store).ok());
    store::RosterStore r;
    r.upsert({kPeer, "s", "", "", std::nullopt, "", 1});
    EXPECT_TRUE(r.save(dir_.path() / "roster.json").ok());
    RegistryHostOptions o;
    o.logger = log_;
    registry_ = std::make_shared<RegistryHost>(kSelf, store::EpochCounter::open(dir_ / "epoch"),
                                               dir_.path() / "registry",
                                               store::DataHome::of_process(), std::move(o));
  }

  // One pass of the pump with `steps`: the pump stops at its first sleep.
  IoStatus one_pass(PumpSteps steps, PumpOptions options = {}) {
    options.logger = log_;
    std::atomic<bool> stop{false};
    options.sleep = [&stop](std::chrono::milliseconds) { stop = true; };
    return run_pump_loop(broker_.socket(), kSelf, paths_, addr_naming_each_peer(), std::move(steps),
                         stop, options);
  }

  static inline const std::string kSelf = std::string(64, 'a');
  static inline const std::string kPeer = std::string(64, 'b');
  test_support::ScratchDir dir_;
  PumpBroker broker_{dir_.path()};
  PumpPaths paths_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<RegistryHost> registry_;
};

}  // namespace qel::daemon::testing
