#include "qel/base/text_trim.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(UnicodeTrim, TrimsWhiteSpaceByTheUnicodeProperty) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u200bx", "\u200bx"},      // zero-width space is not white space
      {"x\xe3\x80", "x\xe3\x80"},  // a cut-off character is left alone
      {"\u00e9", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(AsciiTrim, TrimsOnlyAsciiWhiteSpace) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(trim_ascii_whitespace("\u00a0x\u00a0"), "\u00a0x\u00a0");
  EXPECT_EQ(trim_ascii_whitespace("   "), "");
}

}  // namespace
}  // namespace qel
