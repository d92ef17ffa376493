#include "qel/runtime/utf8.hpp"

#include "qel/store/unicode_trim.hpp"

namespace qel::runtime {

size_t decode_code_point(std::string_view text, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  out = 0xFFFD;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (text.size() < len) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  out = cp;
  return len;
}

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for_each_code_point(text, [&](char32_t, std::string_view) { ++n; });
  return n;
}

bool is_blank(std::string_view text) {
  return store::trim_unicode_whitespace(text).empty();
}

}  // namespace qel::runtime
