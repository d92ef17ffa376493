#include "qel/base/base64_wide.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel {

#if defined(__x86_64__)
namespace {

// Each symbol's high and low nibbles index two tables whose AND is zero only for the alphabet;
// a third table, indexed by the high nibble ('/' moved down one), holds what to add to turn the
// symbol into its six bits. The 32 six-bit values are then packed into 24 bytes.
__attribute__((target("avx2"))) std::size_t decode_avx2(const uint8_t* in, std::size_t n,
                                                        uint8_t* out) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(s, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(s, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    s = _mm256_add_epi8(s, roll);
    // Pairs of six-bit values into twelve bits, pairs of those into 24, then the three bytes of
    // each group in order and the groups of both halves side by side.
    s = _mm256_madd_epi16(_mm256_maddubs_epi16(s, pack_pairs), pack_quads);
    s = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(s, order), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s);
  }
  return i;
}

}  // namespace

std::size_t b64_decode_wide(const uint8_t* in, std::size_t n, uint8_t* out) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2 ? decode_avx2(in, n, out) : 0;
}

#else

std::size_t b64_decode_wide(const uint8_t*, std::size_t, uint8_t*) {
  return 0;
}

#endif

}  // namespace qel
