/*
 * Checks how untrusted text is made fit for a single line of output: control, invisible and
 * line-breaking characters become escapes, malformed UTF-8 becomes U+FFFD, and printable text in
 * any script is kept. debug_quote also wraps the text in quotes and escapes quotes within it;
 * line_safe does neither but otherwise escapes alike.
 */
#include "qel/base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(DebugQuote, EscapeTable) {
  // Inputs are std::string so that a NUL can be carried with an explicit length; a bare literal
  // would end at it. Malformed bytes are replaced per broken sequence, not per byte: E2 82 begins
  // a three-byte character and gives one U+FFFD, while a lone 80 gives one of its own.
  const struct {
    const char* what;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "shell", R"("shell")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\t\r\n", R"("\t\r\n")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"other C0 in hex without leading zeros", "\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"backspace and form feed have no short form", "\b\f", R"("\u{8}\u{c}")"},
      {"DEL", "\x7f", R"("\u{7f}")"},
      {"C1 first and last", "\xc2\x80\xc2\x85\xc2\x9f", R"("\u{80}\u{85}\u{9f}")"},
      {"first printable after C1 is kept", "\xc2\xa1", "\"\xc2\xa1\""},
      {"multi-byte text is kept", "漢字 é \xf0\x9f\x98\x80", "\"漢字 é \xf0\x9f\x98\x80\""},
      {"space and printable ASCII", " ~'`", R"(" ~'`")"},
      {"lone continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"truncated sequence is one replacement", "\xe2\x82", "\"\xef\xbf\xbd\""},
      {"invalid lead byte", "\xff", "\"\xef\xbf\xbd\""},
      {"lone C2 at the end", "a\xc2", "\"a\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since many of these inputs print as nothing visible.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
}

// Characters that show nothing or break a line are written as \u{...}, so that an error text
// or status line never carries invisible or line-breaking text; printable text next to them,
// combining marks included, is kept.
TEST(DebugQuote, InvisibleAndLineBreakingCharactersAreEscaped) {
  const struct {
    const char* what;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"no-break space", "a\u00a0b", R"("a\u{a0}b")"},
      {"soft hyphen", "\u00ad", R"("\u{ad}")"},
      {"zero width space", "spawn\u200b", R"("spawn\u{200b}")"},
      {"zero width joiner", "\u200d", R"("\u{200d}")"},
      {"right-to-left override", "\u202e", R"("\u{202e}")"},
      {"line separator", "a\u2028b", R"("a\u{2028}b")"},
      {"paragraph separator", "\u2029", R"("\u{2029}")"},
      {"byte order mark", "\ufeff", R"("\u{feff}")"},
      {"word joiner", "\u2060", R"("\u{2060}")"},
      {"ideographic space", "\u3000", R"("\u{3000}")"},
      {"variation selector", "\ufe0f", R"("\u{fe0f}")"},
      {"hangul filler", "\u3164", R"("\u{3164}")"},
      {"arabic letter mark", "\u061c", R"("\u{61c}")"},
      {"private use", "\ue000", R"("\u{e000}")"},
      {"noncharacter", "\uffff", R"("\u{ffff}")"},
      {"tag character", "\U000e0041", R"("\u{e0041}")"},
      {"supplementary private use", "\U0010fffd", R"("\u{10fffd}")"},
      {"combining acute accent is printable", "e\u0301", "\"e\u0301\""},
      {"em dash is printable", "\u2014", "\"\u2014\""},
      {"CJK is printable", "\u4e2d", "\"\u4e2d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
}

// Names on status lines: escaped like debug_quote's inside, unquoted, quotes kept.
TEST(LineSafe, KeepsPlainNamesAndEscapesEverythingThatCouldForgeALine) {
  EXPECT_EQ(line_safe("a-1_b.c \"x\""), "a-1_b.c \"x\"");
  EXPECT_EQ(line_safe("\u4e2d\u6587"), "\u4e2d\u6587");
  // The newline turns into a backslash and an n, so the text after it cannot start a line and pass
  // for a status of its own.
  EXPECT_EQ(line_safe("evil\nPAIRED: joiner x"), "evil\\nPAIRED: joiner x");
  // The backslash is doubled, which keeps a literal backslash-n in a name distinct from an escaped
  // newline.
  EXPECT_EQ(line_safe("a\rb\tc\\d"), "a\\rb\\tc\\\\d");
  EXPECT_EQ(line_safe("x\u2028y\u0085z"), "x\\u{2028}y\\u{85}z");
  // The length of 4 counts the NUL, which would otherwise end the string after "n".
  EXPECT_EQ(line_safe(std::string("n\0ul", 4)), "n\\0ul");
  EXPECT_EQ(line_safe("\xff"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace qel
