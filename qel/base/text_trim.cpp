#include "qel/base/text_trim.hpp"

#include "qel/base/utf8.hpp"

namespace qel {
namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at the front of `text`, or 0.
size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  char32_t cp = 0;
  const size_t len = decode_utf8(text, 0, cp);
  // U+FFFD here is either the character itself or ill-formed bytes: neither is white space.
  return is_white_space(cp) ? len : 0;
}

// Length of the white-space character at the end of `text`, or 0.
size_t trailing_space(std::string_view text) {
  size_t start = text.size();
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    start = text.size() - back;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  const size_t len = leading_space(text.substr(start));
  return len == text.size() - start ? len : 0;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace qel
