// The rendezvous join over loopback: one identity of the window answers while another takes
// the probe and never says a word; the answer is dialled at once and the silent probe dropped.

#include "qel/net/pairing/rendezvous.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "qel/base/hex.hpp"
#include "qel/base/mutex.hpp"
#include "qel/net/host/meet_responder.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "testing/eventually.hpp"

namespace qel::net {
namespace {

using namespace std::chrono_literals;
using testing::generous;
using testing::loopback_endpoint;

// Meet identities are machine-wide (the lookup directory): a name of its own per run.
std::string fresh_subnet() {
  const NodeSeed bytes = testing::random_seed();
  return "race-" + to_hex(std::span(bytes.data(), 8));
}

TEST(MeetJoin, ASilentIdentityDoesNotHoldBackTheOneThatAnswers) {
  const std::string subnet = fresh_subnet();
  const uint64_t step = 56'666'667;
  auto member = loopback_endpoint();
  auto answering = bind_meet_endpoint(subnet, step, MeetBindSettings{});
  auto silent = bind_meet_endpoint(subnet, step + 1, MeetBindSettings{});
  ASSERT_TRUE(answering.ok() && silent.ok());
  auto joiner = loopback_endpoint({});

  // The silent identity takes the probe and holds it unanswered until the prober lets go.
  struct Probe {
    Mutex mu;
    std::condition_variable cv;
    bool held GUARDED_BY(mu) = false;
  } probe;
  bool dropped = false;
  std::thread silent_side([&] {
    auto conn = (*silent)->accept(generous());
    if (!conn) return;
    auto stream = (*conn)->accept_stream(generous());
    {
      MutexLock lock(probe.mu);
      probe.held = stream.ok();
    }
    probe.cv.notify_all();
    dropped = (*conn)->wait_closed(generous());
  });
  // The member answers only once the silent probe is surely waiting.
  std::thread answering_side([&] {
    {
      MutexLock lock(probe.mu);
      probe.cv.wait_for(lock.native(), 20s, [&]() REQUIRES(probe.mu) { return probe.held; });
    }
    (void)serve_meet_probes(**answering, member->addr());
  });

  // The probes may wait an hour: only dropping the silent one lets the join return now. The
  // bound here only keeps a broken join from hanging the suite; ending the joiner then ends it.
  MeetTimeouts timeouts;
  timeouts.probe = 1h;
  timeouts.connect = 20s;
  std::packaged_task<Result<std::shared_ptr<QuicConnection>, MeetError>()> task(
      [&] { return meet_join(*joiner, subnet, step, timeouts); });
  auto joined_later = task.get_future();
  std::thread join_thread(std::move(task));
  if (joined_later.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the join waited for the silent identity";
    joiner->close();
  }
  join_thread.join();
  auto joined = joined_later.get();
  (*answering)->close();
  (*silent)->close();
  answering_side.join();
  silent_side.join();

  {
    MutexLock lock(probe.mu);
    EXPECT_TRUE(probe.held) << "the silent identity never got a probe";
  }
  EXPECT_TRUE(dropped) << "the silent probe's connection stayed open";
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  EXPECT_EQ((*joined)->remote_id(), member->id());
  EXPECT_EQ((*joined)->alpn(), kAlpnPair);
}

// A dial that no one answers ends when its stop is asked for, long before its deadline.
TEST(MeetJoin, AStoppedDialEndsBeforeItsDeadline) {
  auto gone = loopback_endpoint();
  const NetAddr addr = gone->addr();
  gone.reset();  // the address stays, nothing answers on it any more
  auto dialer = loopback_endpoint({});
  std::stop_source stop;
  std::packaged_task<Result<std::shared_ptr<QuicConnection>, EndpointError>()> task([&] {
    return dialer->connect(addr, std::string(kAlpnPair), testing::after(1h), stop.get_token());
  });
  auto dialed_later = task.get_future();
  std::thread dial_thread(std::move(task));
  // Once the half-made connection exists, the dial is waiting for its handshake.
  (void)test_support::eventually([&] {
    return dialer->open_connections() > 0 || dialed_later.wait_for(0s) == std::future_status::ready;
  });
  stop.request_stop();
  if (dialed_later.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the stopped dial kept waiting";
    dialer->close();
  }
  dial_thread.join();
  auto dialed = dialed_later.get();
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().to_string(), "connect failed: dial abandoned");
  EXPECT_FALSE(dialed.error().deadline_expired);

  // A stop asked for before the dial ends it before anything is sent.
  auto again = dialer->connect(addr, std::string(kAlpnPair), testing::after(1h), stop.get_token());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "connect failed: dial abandoned");
}

}  // namespace
}  // namespace qel::net
