#include "qel/base/decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel {
namespace {

TEST(Decimal, ParseTable) {
  const struct {
    std::string text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64_decimal(c.text), c.value);
    // Digits alone: the same, except that a sign is never taken.
    EXPECT_EQ(parse_decimal_digits(c.text), c.text.starts_with('+') ? std::nullopt : c.value);
  }
}

}  // namespace
}  // namespace qel
