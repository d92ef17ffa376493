/*
 * Checks that the system clock counts in Unix milliseconds and that the fake one holds its value
 * until a call moves it, backwards included, with concurrent steps all counted.
 */
#include "qel/base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qel {
namespace {

uint64_t elapsed_since(const Clock& clock, uint64_t start) {
  return clock.now_ms() - start;
}

TEST(Clock, SystemClockReadsUnixMilliseconds) {
  // 2020-01-01 and 2200-01-01: milliseconds, not seconds or microseconds.
  SystemClock clock;
  EXPECT_GT(clock.now_ms(), 1577836800000u);
  EXPECT_LT(clock.now_ms(), 7258118400000u);
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(1000);
  EXPECT_EQ(elapsed_since(clock, 1000), 0u);
  clock.advance_ms(250);
  EXPECT_EQ(clock.now_ms(), 1250u);
  clock.set_ms(5);
  EXPECT_EQ(clock.now_ms(), 5u);
}

TEST(Clock, FakeClockAdvancesFromManyThreadsWithoutLosingSteps) {
  FakeClock clock;
  std::vector<std::thread> threads;
  // Four threads of 1000 one-millisecond steps must add up to 4000; an advance that read and wrote
  // in two separate steps could lose some.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance_ms(1);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.now_ms(), 4000u);
}

}  // namespace
}  // namespace qel
