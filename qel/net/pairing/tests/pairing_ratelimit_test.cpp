// The responder's admission control: one ceremony per subnet, doubling back-off.

#include <gtest/gtest.h>

#include "qel/net/pairing/ratelimit.hpp"

namespace qel::net {
namespace {

// Pins the wait that follows repeated pairing failures and the limiter that applies it per subnet.
// Times are plain second counts passed in by the tests, so nothing sleeps. A `begin` either admits
// a ceremony, returning no refusal, or says why not; `failure` and `success` then settle the one
// that was admitted.
TEST(PairingBackoff, DoublesUpToAnHour) {
  const uint64_t expected[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600};
  for (uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(backoff_secs(n), expected[n]) << n;
  // Doubling by a plain shift would run past 64 bits for counts like these, so the cap has to hold
  // for them too.
  EXPECT_EQ(backoff_secs(63), 3600u);
  EXPECT_EQ(backoff_secs(64), 3600u);
  EXPECT_EQ(backoff_secs(UINT32_MAX), 3600u);
}

TEST(PairingRateLimiter, OneCeremonyAtATimeUntilStale) {
  PairingRateLimiter limiter;
  EXPECT_FALSE(limiter.begin("home", 1000));
  // 59 seconds after the start the ceremony still counts as active; at 60, below, it is stale.
  EXPECT_EQ(limiter.begin("home", 1059), RateLimitRefusal::busy());
  // Earlier than the start counts as no time passed.
  EXPECT_EQ(limiter.begin("home", 900), RateLimitRefusal::busy());
  // Another subnet, or another spelling, is independent.
  EXPECT_FALSE(limiter.begin("Home", 1000));
  // Abandoned: counted as the first failure at the time of this begin.
  EXPECT_EQ(limiter.begin("home", 1060), RateLimitRefusal::retry_after(1));
  EXPECT_FALSE(limiter.begin("home", 1061));
}

TEST(PairingRateLimiter, FailuresBlockForTheBackoff) {
  PairingRateLimiter limiter;
  uint64_t t = 5000;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(limiter.begin("home", t));
    limiter.failure("home", t);
    t += 100;
  }
  // The failures fall at 5000, 5100 and 5200, and `t` has moved on to 5300, so the third was at
  // 5200. Its wait is 4 seconds, so a begin at 5201 is told 3 and one at 5204 is admitted.
  uint64_t third = t - 100;
  EXPECT_EQ(limiter.state("home")->blocked_until, third + 4);
  EXPECT_EQ(limiter.begin("home", third + 1), RateLimitRefusal::retry_after(3));
  ASSERT_FALSE(limiter.begin("home", third + 4));
  limiter.success("home");
  ASSERT_FALSE(limiter.begin("home", third + 5));
  limiter.failure("home", third + 5);
  // One second rather than eight: the success cleared the three earlier failures.
  EXPECT_EQ(limiter.begin("home", third + 5), RateLimitRefusal::retry_after(1));
}

TEST(PairingRateLimiter, ManyFailuresWaitAnHourAtMost) {
  PairingRateLimiter limiter;
  uint64_t t = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(limiter.begin("s", t));
    limiter.failure("s", t);
    t = limiter.state("s")->blocked_until;
    // At `i` = 12 the thirteenth failure is recorded, the first whose doubled wait, 4096, exceeds
    // the cap.
    if (i >= 12) {
      EXPECT_EQ(backoff_secs(limiter.state("s")->failures), 3600u);
    }
  }
  EXPECT_EQ(limiter.begin("s", t - 3600), RateLimitRefusal::retry_after(3600));
}

TEST(PairingRateLimiter, OutcomesWithoutBeginCreateNothing) {
  PairingRateLimiter limiter;
  limiter.failure("x", 10);
  limiter.success("x");
  EXPECT_EQ(limiter.state("x"), nullptr);
}

TEST(RateLimitRefusal, DisplayTexts) {
  EXPECT_EQ(RateLimitRefusal::busy().to_string(),
            "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(RateLimitRefusal::retry_after(8).to_string(),
            "pairing rate-limited \u2014 retry in 8s");
}

}  // namespace
}  // namespace qel::net
