/*
 * Covers the Result type and the hex helpers. Two small digit functions give the error-passing
 * macro something to return early from, and the rest checks values, statuses and strict decoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel/base/hex.hpp"
#include "qel/base/io_error.hpp"
#include "qel/base/result.hpp"

namespace qel {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{std::string("not a digit")};
  return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
  // The macro yields the digit, or leaves sum_two at once with parse_digit's error. For '3' and
  // 'x' the first line gives 3 and the second returns "not a digit".
  int x = QEL_TRY(parse_digit(a));
  int y = QEL_TRY(parse_digit(b));
  return x + y;
}

TEST(Result, ValueAndErrorWithTheSameType) {
  // With both types equal, only the Err wrapper tells an error from a value.
  Result<std::string, std::string> ok = std::string("v");
  Result<std::string, std::string> bad = Err{std::string("e")};
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*sum_two('3', '4'), 7);
  auto r = sum_two('3', 'x');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a digit");
}

TEST(Result, VoidStatus) {
  // A status without a value counts as success when default-constructed.
  IoStatus good;
  IoStatus bad = Err{IoError::from_errno(ENOENT, "open x")};
  EXPECT_TRUE(good.ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, IoKind::NotFound);
  EXPECT_EQ(bad.error().message, "open x: No such file or directory");
}

TEST(Hex, RoundTripAndStrictness) {
  const uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  // Decoding takes either case, while is_lower_hex below accepts lower case alone.
  EXPECT_EQ(*from_hex("007FABff"), std::vector<uint8_t>(bytes, bytes + 4));
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
  // Empty text is valid and differs from the refusals above: it decodes to zero bytes.
  EXPECT_TRUE(from_hex("").has_value());
  EXPECT_FALSE(from_hex_exact<2>("aabbcc").has_value());
  EXPECT_TRUE(is_lower_hex("0af9"));
  EXPECT_FALSE(is_lower_hex("0AF9"));
}

}  // namespace
}  // namespace qel
