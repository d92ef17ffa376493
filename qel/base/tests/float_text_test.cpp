// Doubles as text: shortest digits laid out with and without an exponent, and fixed decimals.

#include "qel/base/float_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(FloatText, ShortestDigitsTable) {
  const struct {
    double value;
    std::string plain;
    std::string scientific;
  } cases[] = {
      {0.0, "0.0", "0e0"},          {-0.0, "-0.0", "-0e0"},
      {1.5, "1.5", "1.5e0"},        {120.0, "120.0", "1.2e2"},
      {0.001, "0.001", "1e-3"},     {-2.25, "-2.25", "-2.25e0"},
      {1e21, "1000000000000000000000.0", "1e21"},
      {0.1, "0.1", "1e-1"},
  };
  for (const auto& c : cases) {
    const FloatDigits f = shortest_float_digits(c.value);
    EXPECT_EQ(f.plain(), c.plain) << c.value;
    EXPECT_EQ(f.scientific(), c.scientific) << c.value;
  }
}

TEST(FloatText, FixedDecimalsAsPrintfWritesThem) {
  EXPECT_EQ(fixed_float_text(0.0, 2), "0.00");
  EXPECT_EQ(fixed_float_text(1.005, 2), "1.00");  // 1.005 is stored just below
  EXPECT_EQ(fixed_float_text(2.5, 0), "2");
  EXPECT_EQ(fixed_float_text(12.345678, 3), "12.346");
  EXPECT_EQ(fixed_float_text(-0.5, 1), "-0.5");
}

}  // namespace
}  // namespace qel
