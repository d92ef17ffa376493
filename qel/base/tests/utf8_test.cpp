#include "qel/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD as UTF-8

TEST(Utf8, WellFormedTextIsValidAndUnchanged) {
  const std::string cases[] = {
      "",
      "plain ascii, longer than one eight-byte word",
      std::string("nul \0 inside", 12),
      "\xC3\xA9",          // U+00E9
      "\xE2\x82\xAC",      // U+20AC
      "\xED\x9F\xBF",      // U+D7FF, last before the surrogates
      "\xEE\x80\x80",      // U+E000, first after them
      "\xF0\x9F\x98\x80",  // U+1F600
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
      "abcdefg\xC3\xA9hijklmnop\xF0\x90\x80\x80",
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
    EXPECT_EQ(to_utf8_lossy(text), text);
  }
}

TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  struct Case {
    const char* input;
    const char* lossy;
  };
  const Case cases[] = {
      {"\x80", R},
      {"\xBF\x80", R R},
      {"\xC0\x80", R R},  // overlong NUL: C0 is never a lead byte
      {"\xC1\xBF", R R},
      {"\xE0\x80\x80", R R R},        // overlong three-byte form
      {"\xED\xA0\x80", R R R},        // a surrogate
      {"\xF0\x80\x80\x80", R R R R},  // overlong four-byte form
      {"\xF4\x90\x80\x80", R R R R},  // above U+10FFFF
      {"\xF5\x80", R R},
      {"\xFF", R},
      {"\xE2\x82", R},  // truncated at the end: one replacement
      {"\xF0\x9F\x98", R},
      {"\xE2\x82x", R "x"},            // cut short by ASCII
      {"\xC3\xC3\xA9", R "\xC3\xA9"},  // a lead byte then a full sequence
      // The example the Unicode standard gives for this rule.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" R R R "b" R "c" R R "d"},
      {"0123456789abcdef\x80tail", "0123456789abcdef" R "tail"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(std::string_view(c.input))) << c.input;
    EXPECT_EQ(to_utf8_lossy(std::string_view(c.input)), c.lossy) << c.input;
  }
}

TEST(Utf8, LossyOutputIsAlwaysValid) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  for (size_t cut = 0; cut < every_byte.size(); cut += 5) {
    std::string scrambled = every_byte.substr(cut) + every_byte.substr(0, cut);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(scrambled))) << cut;
  }
}

#undef R

}  // namespace
}  // namespace qel
