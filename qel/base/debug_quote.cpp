/*
 * Escapes text for messages and status lines. debug_quote and line_safe share append_escaped,
 * which walks the bytes once: ASCII goes to append_ascii, ill-formed UTF-8 is replaced, and a
 * well-formed sequence is either copied or, if is_invisible finds it, written as a hex escape. The
 * two differ only in the surrounding quotes and in whether an inner double quote is escaped.
 */
#include "qel/base/debug_quote.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>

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

void append_ascii(std::string& out, unsigned char c, bool escape_quote) {
  switch (c) {
    case '"':
      out += escape_quote ? "\\\"" : "\"";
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

struct Range {
  uint32_t first;
  uint32_t last;
};

// Code points above ASCII that show nothing, change the layout or break a line: C1 controls,
// every space separator but the plain space, the line and paragraph separators, format
// characters (Cf), the default-ignorable code points (joiners, variation selectors, fillers,
// tags), private use and noncharacters. Sorted, for a binary search.
constexpr Range kInvisible[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x34F, 0x34F},      {0x600, 0x605},
    {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},
    {0x8E2, 0x8E2},     {0x115F, 0x1160},   {0x1680, 0x1680},    {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x206F},
    {0x3000, 0x3000},   {0x3164, 0x3164},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},    {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool is_invisible(uint32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // the two noncharacters ending every plane
  size_t lo = 0, hi = std::size(kInvisible);
  // Searches the half-open span [lo, hi), so the table must stay sorted and free of overlaps when
  // ranges are added.
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cp < kInvisible[mid].first)
      hi = mid;
    else if (cp > kInvisible[mid].last)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

}  // namespace

// The table starts at 0x80, so C0 and DEL are tested here. This must agree with append_ascii,
// which makes its own decision for ASCII.
bool is_invisible_code_point(uint32_t cp) {
  return cp < 0x20 || cp == 0x7f || is_invisible(cp);
}

namespace {

void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_ascii(out, c, escape_quote);
      ++i;
      continue;
    }
    // Starts at 1 so that the loop still moves forward if the call leaves it untouched.
    size_t bad = 1;
    const size_t len = utf8_sequence_length(text, i, &bad);
    if (len == 0) {
      // These three bytes are U+FFFD in UTF-8; one stands for the whole run of bad bytes skipped
      // next.
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    // A non-zero length already marks the sequence as well formed, so the decoder's result is
    // ignored.
    char32_t cp = 0;
    (void)decode_utf8(text, i, cp);
    if (is_invisible(static_cast<uint32_t>(cp))) {
      append_hex_escape(out, static_cast<uint32_t>(cp));
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string line_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

}  // namespace qel
