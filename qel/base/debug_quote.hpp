#pragma once
// Text inside an error message, quoted the way a debug print shows it: "a\"b\\c\td\u{1}".

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// Wraps `text` in double quotes. The quote, the backslash, tab, carriage return, line feed and
// NUL get their short escapes; every other character that is not printable or shows nothing
// (C0, DEL and C1 controls, spaces other than U+0020, line and paragraph separators, format
// characters such as U+200B, U+00AD and U+FEFF, default-ignorable code points, private use and
// noncharacters) becomes \u{hex} with lowercase digits and no leading zeros. Other characters
// are copied as they are; each maximal ill-formed UTF-8 subpart becomes one U+FFFD, so the
// result is always valid UTF-8 and never holds invisible or line-breaking text.
std::string debug_quote(std::string_view text);

// The text as debug_quote escapes it inside its quotes, double quotes left as they are and no
// quotes added: for client- and peer-given names on status and diagnostic lines, which then
// can never end a line, forge another or hide what they hold. Plain names come back unchanged.
std::string line_safe(std::string_view text);

// Whether debug_quote shows `cp` as \u{hex}: controls and the invisible characters above.
bool is_invisible_code_point(uint32_t cp);

}  // namespace qel
