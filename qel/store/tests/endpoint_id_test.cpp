/*
 * Checks which endpoint ids validate_endpoint_id accepts and what it reports for the rest. The
 * first table fixes the verdict and, for some rows, the exact message; the second fixes the parts
 * of the error: its kind, the refused character and where it stands. Lengths and positions count
 * characters and not bytes, which the multi-byte ids bring out.
 */
#include "qel/store/endpoint_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::store {
namespace {

// Appends the whole unit n times, so it can repeat a multi-byte character, which the fill
// constructor of std::string cannot.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Length is judged before content: the 70-character row has a space at index 35 and still gets the
// length message.
TEST(EndpointId, ValidationTable) {
  const std::string tail =
      " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address "
      "delimiters)";
  const struct {
    const char* what;
    std::string id;
    bool valid;
    std::string error;  // checked when not empty
  } cases[] = {
      {"ascii with - and _", "Agent_01-x", true, ""},
      {"64 kanji (192 bytes)", repeat("漢", 64), true, ""},
      {"kanji, hyphen and digit", "漢字-7", true, ""},
      {"hiragana and katakana bounds", "\u3040\u309f\u30a0\u30ff\u4e00\u9fff", true, ""},
      {"empty", "", false, "endpoint id must not be empty"},
      {"65 ascii letters", repeat("a", 65), false, "endpoint id too long (65 chars; max 64)"},
      {"70 chars with a space: length first", repeat("a", 35) + " " + repeat("b", 34), false,
       "endpoint id too long (70 chars; max 64)"},
      {"dot at 2", "ab.c", false, "endpoint id has a disallowed character . at position 2" + tail},
      {"position counts characters", "漢字!", false,
       "endpoint id has a disallowed character ! at position 2" + tail},
      {"colon", ":x", false, ""},
      {"at sign", "a@b", false, ""},
      {"slash", "a/b", false, ""},
      {"backslash", "a\\b", false, ""},
      {"dot dot", "..", false, ""},
      {"space", "a b", false, ""},
      {"just outside kanji", "\u9fff\ua000", false, ""},
      {"fullwidth letter", "\uff21", false, ""},
      {"not UTF-8", "a\xff", false, ""},
      {"NUL", std::string("a\0b", 3), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = validate_endpoint_id(c.id);
    EXPECT_EQ(result.ok(), c.valid);
    // Rows without a message fix the verdict alone.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

// Positions start at 0: 漢a@ is five bytes long, yet its @ is at 2. A byte that is not UTF-8 is
// reported as U+FFFD, here at index 1.
TEST(EndpointId, DisallowedCarriesTheCharacterAndItsIndex) {
  const struct {
    std::string id;
    char32_t character;
    size_t position;
  } cases[] = {{"ab.c", U'.', 2},
               {"漢a@", U'@', 2},
               {"\u9fff\ua000", U'\ua000', 1},
               {"a\xff", U'\ufffd', 1},
               {" ", U' ', 0}};
  for (const auto& c : cases) {
    auto result = validate_endpoint_id(c.id);
    ASSERT_FALSE(result.ok()) << c.id;
    EXPECT_EQ(result.error().kind, EndpointIdError::Kind::Disallowed);
    EXPECT_EQ(result.error().character, c.character);
    EXPECT_EQ(result.error().position, c.position);
  }
}

}  // namespace
}  // namespace qel::store
