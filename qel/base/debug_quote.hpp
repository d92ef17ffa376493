#pragma once
// Text inside an error message, quoted the way a debug print shows it: "a\"b\\c\td\u{1}".

#include <string>
#include <string_view>

namespace qel {

// Wraps `text` in double quotes. The quote, the backslash, tab, carriage return, line feed and
// NUL get their short escapes; every other control character (C0, DEL and C1) becomes \u{hex}
// with lowercase digits and no leading zeros. Other characters are copied as they are; each
// maximal ill-formed UTF-8 subpart becomes one U+FFFD, so the result is always valid UTF-8.
std::string debug_quote(std::string_view text);

}  // namespace qel
