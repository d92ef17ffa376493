#include "qel/base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(DebugQuote, EscapeTable) {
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
      {"first after C1 is kept", "\xc2\xa0", "\"\xc2\xa0\""},
      {"multi-byte text is kept", "漢字 é \xf0\x9f\x98\x80", "\"漢字 é \xf0\x9f\x98\x80\""},
      {"space and printable ASCII", " ~'`", R"(" ~'`")"},
      {"lone continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"truncated sequence is one replacement", "\xe2\x82", "\"\xef\xbf\xbd\""},
      {"invalid lead byte", "\xff", "\"\xef\xbf\xbd\""},
      {"lone C2 at the end", "a\xc2", "\"a\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace qel
