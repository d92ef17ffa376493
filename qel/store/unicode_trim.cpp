/*
 * Strips Unicode white space from both ends of a UTF-8 string and returns a view into the caller's
 * bytes. The front is measured by decoding one character; the back by stepping over continuation
 * bytes to where the last character starts and decoding from there. Malformed bytes count as text
 * and end the trimming.
 */
#include "qel/store/unicode_trim.hpp"

#include <cstdint>

namespace qel::store {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at the front of `text`, or 0.
size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || text.size() < len) return 0;
  // The mask keeps the lead byte's payload bits: for E3 80 80, len is 3, 0x7F >> 3 is 0x0F, and cp
  // ends as 0x3000.
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return is_white_space(cp) ? len : 0;
}

// Length of the white-space character at the end of `text`, or 0.
size_t trailing_space(std::string_view text) {
  size_t start = text.size();
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    start = text.size() - back;
    if ((static_cast<uint8_t>(text[start]) & 0xC0) != 0x80) break;
  }
  const size_t len = leading_space(text.substr(start));
  // The character must reach the end exactly, so a space followed by a stray continuation byte
  // stays.
  return len == text.size() - start ? len : 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qel::store
