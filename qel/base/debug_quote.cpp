#include "qel/base/debug_quote.hpp"

#include <cstdint>

#include "qel/base/utf8.hpp"

namespace qel {
namespace {

void append_hex_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = kHex[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

void append_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        append_hex_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_ascii(out, c);
      ++i;
      continue;
    }
    size_t bad = 1;
    const size_t len = utf8_sequence_length(text, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    // C1 controls are the two-byte sequences C2 80 to C2 9F.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && second <= 0x9f) {
      append_hex_escape(out, second);
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace qel
