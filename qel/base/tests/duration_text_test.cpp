// The one duration formatter, as bounds, time-outs and git's failures are written.

#include "qel/base/duration_text.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

// The unit is the largest one that the value fills at least once, and the rest follows as a
// decimal fraction without trailing zeros: 1500us is 1.5ms, while 250ms stays whole.
TEST(CompactDuration, Units) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(5s), "5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(1500us), "1.5ms");
  // The prefix is the micro sign U+00B5, not the Greek letter mu.
  EXPECT_EQ(format_duration(12us), "12\u00b5s");
  EXPECT_EQ(format_duration(7ns), "7ns");
  EXPECT_EQ(format_duration(0ns), "0ns");
}

TEST(ShortDuration, Forms) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(seconds(30)), "30s");
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(format_duration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(format_duration(nanoseconds(1500)), "1.5\u00b5s");
  EXPECT_EQ(format_duration(nanoseconds(7)), "7ns");
}

TEST(DurationText, OperationBoundsAsTheBrokerWritesThem) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(milliseconds(1001)), "1.001s");
  // Seconds are the largest unit here, so a minute stays 60s.
  EXPECT_EQ(format_duration(milliseconds(60000)), "60s");
  // A negative duration is written as zero, without a sign.
  EXPECT_EQ(format_duration(nanoseconds(-5)), "0ns");
}

}  // namespace
}  // namespace qel
