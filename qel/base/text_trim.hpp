#pragma once
// Trimming white space from both ends of text: by the Unicode property, as stored records and
// git's messages are trimmed, or ASCII white space only, as line protocols and id files are.

#include <string_view>

namespace qel {

// Unicode White_Space at either end (U+0085, U+00A0, U+2000..U+200A, U+3000 and the rest);
// an ill-formed sequence is not white space and stays.
std::string_view trim_unicode_whitespace(std::string_view text);

// Space, tab, LF, CR, VT and FF at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace qel
