// The network thread's wake-up: however other threads' kick() calls interleave with the
// thread's own turns, work posted with a kick() is always run, and stopping an endpoint always
// wakes and joins its thread. An endpoint with no connection has no timer and hears no packet,
// so a lost wake-up there is a thread asleep for good.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/net/quic/quic_core.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "testing/eventually.hpp"

namespace qel::net {
namespace {

using detail::EndpointCore;
using namespace std::chrono_literals;

std::shared_ptr<EndpointCore> bare_core() {
  EndpointSpec spec;
  spec.secret_key = testing::random_seed();
  spec.alpns = {std::string(kAlpnNet)};
  spec.bind_mode = kBindLoopback;
  auto core = EndpointCore::bind(spec);
  if (!core.ok()) std::abort();
  return *core;
}

// A datagram on each socket wakes a thread that lost its wake-ups, so that a failing test
// still ends instead of hanging in the join.
void rouse(const EndpointCore& core) {
  for (const auto& addr : core.bound) {
    int fd = socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = addr.to_sockaddr(ss);
    uint8_t junk = 0;
    (void)sendto(fd, &junk, 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
    close(fd);
  }
}

// Threads that call kick() as fast as they can until stopped.
class Kickers {
 public:
  Kickers(EndpointCore& core, int n) : count_(n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, &core] {
        core.kick();
        ++kicking_;
        while (!stop_.load(std::memory_order_relaxed)) core.kick();
      });
  }
  // Whether every one of them has started kicking.
  bool all_kicking() const { return kicking_.load() == count_; }
  ~Kickers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  const int count_;
  std::atomic<int> kicking_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Posts work for the network thread the way every command does (under the lock, then a
// kick) and waits, with a deadline only a lost wake-up reaches, for it to have run.
bool posted_work_runs(EndpointCore& core) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  {
    MutexLock lock(core.mu);
    core.deferred.push_back([ran] { ran->set_value(); });
  }
  core.kick();
  return done.wait_for(10s) == std::future_status::ready;
}

TEST(QuicWakeUp, WorkPostedAfterAStormOfKicksStillRuns) {
  auto core = bare_core();
  for (int round = 0; round < 200; ++round) {
    {
      Kickers storm(*core, 4);
      ASSERT_TRUE(test_support::eventually([&] { return storm.all_kicking(); }));
      // A storm some turns of the network thread long: how long is what matters here.
      std::this_thread::sleep_for(2ms);
    }
    if (!posted_work_runs(*core)) {
      rouse(*core);
      FAIL() << "round " << round << ": the network thread never woke for posted work";
    }
  }
}

TEST(QuicWakeUp, StoppingAnEndpointWakesAndJoinsItsThreadWhileOthersKick) {
  for (int round = 0; round < 100; ++round) {
    auto core = bare_core();
    Kickers storm(*core, 4);
    ASSERT_TRUE(test_support::eventually([&] { return storm.all_kicking(); }));
    auto stopped = std::async(std::launch::async, [&] { core->shutdown(); });
    bool joined = stopped.wait_for(10s) == std::future_status::ready;
    storm.stop();
    if (!joined) {
      rouse(*core);
      stopped.wait();
      FAIL() << "round " << round << ": shutdown did not wake the network thread";
    }
  }
}

}  // namespace
}  // namespace qel::net
