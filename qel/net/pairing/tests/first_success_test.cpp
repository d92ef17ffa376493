// Racing attempts: the first success wins and the rest are stopped and joined, so a silent
// attempt never holds the answer back; with no success the answer is one of the failures.

#include "qel/net/pairing/first_success.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace qel::net {
namespace {

using namespace std::chrono_literals;
using Probe = Attempt<std::string, std::string>;

// An attempt that never answers by itself: it waits for its stop token alone. The bound only
// keeps a broken race from hanging the suite; a working one never comes near it.
struct Silent {
  std::atomic<bool> stopped{false};
  std::atomic<bool> gave_up{false};

  Probe probe() {
    return [this](std::stop_token stop) -> Result<std::string, std::string> {
      std::mutex mu;
      std::condition_variable cv;
      std::stop_callback wake(stop, [&] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, 20s, [&] { return stop.stop_requested(); })) {
        stopped = true;
        return Err{std::string("stopped")};
      }
      gave_up = true;
      return Err{std::string("silent")};
    };
  }
};

Probe answers(std::string value) {
  return [value](std::stop_token) -> Result<std::string, std::string> { return value; };
}

Probe fails(std::string text) {
  return [text](std::stop_token) -> Result<std::string, std::string> { return Err{text}; };
}

TEST(FirstSuccess, TheFirstAnswerWinsAndSilentAttemptsAreStopped) {
  // The answer comes first, last or between the silent ones: it wins every time.
  const std::vector<std::vector<int>> layouts = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 2, 1}};
  for (const auto& layout : layouts) {
    Silent silent[3];
    std::vector<Probe> probes;
    for (size_t i = 0; i < layout.size(); ++i) {
      if (layout[i] == 0) probes.push_back(silent[i].probe());
      if (layout[i] == 1) probes.push_back(answers("member"));
      if (layout[i] == 2) probes.push_back(fails("no such identity"));
    }
    auto got = first_success(std::move(probes), std::string("none"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "member");
    // Every thread has been joined on return: each silent attempt has ended, by the stop.
    for (size_t i = 0; i < layout.size(); ++i) {
      if (layout[i] != 0) continue;
      EXPECT_TRUE(silent[i].stopped) << "attempt " << i;
      EXPECT_FALSE(silent[i].gave_up) << "attempt " << i << " ran into its own bound";
    }
  }
}

TEST(FirstSuccess, WithoutASuccessTheAnswerIsAFailureOfTheAttempts) {
  // Which failure is recorded last is up to the threads; that it is one of them, and that a
  // failure never stops the others, is not.
  std::atomic<int> ran{0};
  std::vector<Probe> probes;
  for (const char* text : {"first", "second", "third"})
    probes.push_back([&, text](std::stop_token stop) -> Result<std::string, std::string> {
      ++ran;
      EXPECT_FALSE(stop.stop_requested()) << "a failure stopped another attempt";
      return Err{std::string(text)};
    });
  auto got = first_success(std::move(probes), std::string("none"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == "first" || got.error() == "second" || got.error() == "third")
      << got.error();
  EXPECT_EQ(ran, 3);
}

TEST(FirstSuccess, NoAttemptsGiveTheNoResultError) {
  auto got = first_success(std::vector<Probe>{}, std::string("none"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "none");
}

}  // namespace
}  // namespace qel::net
