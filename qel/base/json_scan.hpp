#pragma once
// Where a run of plain string bytes ends: the first byte that a JSON string reader or writer
// must look at ('"', '\\', a control character or any non-ASCII byte). Long texts such as base64
// are nearly all plain, so the scan tests eight bytes at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel::json {

constexpr bool needs_care(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

inline std::size_t plain_run_end(const char* p, std::size_t from, std::size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    // Non-zero when some byte is below 0x20, equals '"' or '\\', or has its high bit set; the
    // exact byte is then found one at a time below.
    const uint64_t care = ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) |
                          ((backslash - kOnes) & ~backslash) | x;
    if (care & kHighs) break;
  }
  while (i < n && !needs_care(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace qel::json
