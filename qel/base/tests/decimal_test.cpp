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

// Pids and counts read from names and files once went through from_chars, stol or atol, which
// took a leading space or sign and stopped quietly at the first stray character.
TEST(Decimal, ParseAsRefusesWhatLooserReadersTook) {
  const struct {
    std::string text;
    std::optional<uint32_t> as_u32;
    std::optional<int32_t> as_i32;
  } cases[] = {
      {"7", 7, 7},
      {"0", 0, 0},
      {" 7", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {"7x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+7", std::nullopt, std::nullopt},
      {"2147483647", 2147483647u, 2147483647},
      {"2147483648", 2147483648u, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal_digits_as<uint32_t>(c.text), c.as_u32) << '"' << c.text << '"';
    EXPECT_EQ(parse_decimal_digits_as<int32_t>(c.text), c.as_i32) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace qel
