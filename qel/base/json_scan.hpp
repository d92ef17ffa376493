#pragma once
// Where a run of plain string bytes ends: the first byte that a JSON string reader or writer
// must look at ('"', '\\', a control character or any non-ASCII byte). Long texts such as base64
// are nearly all plain, so the scan tests many bytes at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::json {

constexpr bool needs_care(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

inline std::size_t plain_run_end(const char* p, std::size_t from, std::size_t n) {
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time; a signed compare with 0x20 takes control characters and every
  // byte with its high bit set in one test.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i care =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmplt_epi8(x, space));
    const int mask = _mm_movemask_epi8(care);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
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
#endif
  while (i < n && !needs_care(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace qel::json
