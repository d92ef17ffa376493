/*
 * Runs a broker inside the test's own process and gives tests clients to talk to it. start() comes
 * first, then client() and spawn(); a second start() needs a stop() before it, since serve_ must
 * be joined before it is assigned again. stop() does nothing once broker_ is empty, so a test may
 * call it early and TearDown() can still follow.
 */
#pragma once
// A broker bound in a temporary directory and serving on its own thread. Tear-down kills what
// is still running and waits for the exit watchers to forget it.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/testing/broker_client.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon::broker_test {

class BrokerFixture : public testing::Test {
 protected:
  void start(std::shared_ptr<NetHost> host = nullptr, uint64_t ring_cap = kDefaultRingCap,
             std::shared_ptr<InfoMirror> info_mirror = nullptr,
             const std::function<void(BrokerOptions&)>& adjust = nullptr) {
    BrokerOptions o;
    o.socket_name = "broker.sock";
    o.socket_dir = sock_dir();
    o.journal_path = dir_.path() / "effects.log";
    o.net_host = std::move(host);
    o.ring_cap = ring_cap;
    o.info_mirror =
        info_mirror ? std::move(info_mirror) : store_info_mirror(store::DataHome::of_process());
    o.translation.commit_deadline = std::chrono::milliseconds(20000);
    o.logger = log_;
    // Runs last, so a test can override each option set above.
    if (adjust) adjust(o);
    auto b = Broker::bind_with(std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().message;
    broker_ = *b;
    // The thread holds its own reference, which keeps the broker alive until serve() returns.
    serve_ = std::thread([b = broker_] { (void)b->serve(); });
  }
  void stop() {
    if (!broker_) return;
    {
      auto& table = *broker_->sessions();
      // Held only for this block: the wait below takes the same mutex for each look at the table.
      MutexLock lock(table.mu);
      for (auto& [id, entry] : table.entries) (void)entry->surface->kill();
    }
    EXPECT_TRUE(eventually([&] {
      MutexLock lock(broker_->sessions()->mu);
      return broker_->sessions()->entries.empty();
    }));
    broker_->stop();
    serve_.join();
    broker_.reset();
  }
  void TearDown() override { stop(); }

  std::string sock_dir() const { return (dir_.path() / "sock").string(); }
  std::unique_ptr<TestClient> client() {
    return std::make_unique<TestClient>(sock_dir(), "broker.sock");
  }
  // Spawns and returns the session id (the "spawned" reply is consumed).
  uint64_t spawn(TestClient& c, const std::string& json) {
    c.send_json("spawn", json);
    auto e = c.expect("spawned");
    auto* id = e.payload.find("session_id");
    // Zero stands for a reply without a session_id.
    return id ? id->as_uint() : 0;
  }

  ScratchDir dir_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  std::shared_ptr<Broker> broker_;
  std::thread serve_;
};

}  // namespace qel::daemon::broker_test
