#include "qel/base/utf8.hpp"

#include <cstring>

namespace qel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes from `i` on make one well-formed sequence, or zero when they do not; in that
// case `*ill_formed` is the length of the maximal subpart to replace (at least one byte).
size_t sequence_length(const uint8_t* s, size_t n, size_t i, size_t* ill_formed) {
  const uint8_t lead = s[i];
  size_t need;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    *ill_formed = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= n) break;
    const uint8_t b = s[i + k];
    const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
  }
  if (k == need) return need;
  *ill_formed = k;
  return 0;
}

// Length of the longest well-formed prefix.
size_t valid_prefix(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the usual case for terminal output and JSON.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t ignored;
    size_t len = sequence_length(s, n, i, &ignored);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

}  // namespace

size_t utf8_sequence_length(std::string_view bytes, size_t i, size_t* ill_formed) {
  size_t ignored;
  return sequence_length(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), i,
                         ill_formed ? ill_formed : &ignored);
}

size_t decode_utf8(std::string_view bytes, size_t i, char32_t& cp) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t lead = s[i];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t bad = 1;
  const size_t len = sequence_length(s, bytes.size(), i, &bad);
  if (len == 0) {
    cp = 0xFFFD;
    return bad;
  }
  cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  return valid_prefix(s, bytes.size()) == bytes.size();
}

std::string to_utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = valid_prefix(s, n);
  if (i == n) return std::string(bytes);

  std::string out;
  out.reserve(n + n / 2);
  out.append(bytes.substr(0, i));
  while (i < n) {
    size_t bad = 1;
    sequence_length(s, n, i, &bad);
    out.append(kReplacement);
    i += bad;
    size_t good = valid_prefix(s + i, n - i);
    out.append(bytes.substr(i, good));
    i += good;
  }
  return out;
}

}  // namespace qel
