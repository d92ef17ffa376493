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

// Each lane takes 12 bytes (the two lanes load 16 bytes each, 12 apart) and spreads every 3
// bytes over the four bytes of a 32-bit word, which two multiplies shift into four six-bit
// values. A value becomes its symbol by adding an offset chosen by its range, looked up by a
// shuffle: 0..25 'A', 26..51 'a' - 26, 52..61 '0' - 52, then '+' and '/'.
__attribute__((target("avx2"))) std::size_t encode_avx2(const uint8_t* in, std::size_t n,
                                                        char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
  const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0);
  const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
  const __m256i fifty_one = _mm256_set1_epi8(51);
  const __m256i twenty_six = _mm256_set1_epi8(26);
  const __m256i thirteen = _mm256_set1_epi8(13);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i s = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    s = _mm256_shuffle_epi8(s, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(s, mask_ac), shift_ac);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(s, mask_bd), shift_bd);
    const __m256i values = _mm256_or_si256(ac, bd);
    // The offset's place in the table: 13 for 0..25, 0 for 26..51, 1..12 for 52..63.
    __m256i range = _mm256_subs_epu8(values, fifty_one);
    range =
        _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(twenty_six, values), thirteen));
    const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return i;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

std::size_t b64_decode_wide(const uint8_t* in, std::size_t n, uint8_t* out) {
  return has_avx2() ? decode_avx2(in, n, out) : 0;
}

std::size_t b64_encode_wide(const uint8_t* in, std::size_t n, char* out) {
  return has_avx2() ? encode_avx2(in, n, out) : 0;
}

#else

std::size_t b64_decode_wide(const uint8_t*, std::size_t, uint8_t*) {
  return 0;
}

std::size_t b64_encode_wide(const uint8_t*, std::size_t, char*) {
  return 0;
}

#endif

}  // namespace qel
