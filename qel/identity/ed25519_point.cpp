/*
 * Decides whether 32 bytes decode to a curve point without computing x. The low 255 bits give y
 * and the top bit the sign of x; the curve equation then gives x^2 = u/v, and a Legendre power
 * tells whether that has a root. Adding, subtracting and multiplying all end in fe_carry, which
 * keeps limbs small enough for the next product, but a value may stay at or above p until
 * fe_canonical reduces it for comparison.
 */
#include "qel/identity/ed25519_point.hpp"

namespace qel::identity {
namespace {

// An element of GF(2^255 - 19) in five 51-bit limbs.
struct Fe {
  uint64_t v[5];
};

using u128 = unsigned __int128;
constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

uint64_t load64(const uint8_t* p) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  return w;
}

// Limb i starts at bit 51*i, so limb 1 joins the top 13 bits of w0 to the low 38 of w1. The last
// mask drops bit 255, the sign of x.
Fe fe_from_bytes(const std::array<uint8_t, 32>& s) {
  const uint64_t w0 = load64(&s[0]), w1 = load64(&s[8]), w2 = load64(&s[16]), w3 = load64(&s[24]);
  return Fe{{w0 & kMask, ((w0 >> 51) | (w1 << 13)) & kMask, ((w1 >> 38) | (w2 << 26)) & kMask,
             ((w2 >> 25) | (w3 << 39)) & kMask, (w3 >> 12) & kMask}};
}

// 2^255 is 19 modulo p, so what leaves limb 4 returns to limb 0 times 19. That may push limb 0
// past 51 bits again, which the second round settles.
Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 2p - b keeps every limb positive.
  static constexpr uint64_t two_p[5] = {0xFFFFFFFFFFFDA, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE,
                                        0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  return fe_carry(r);
}

// Limb products x[i]*y[j] with i+j >= 5 wrap round to limb i+j-5 times 19.
Fe fe_mul(const Fe& a, const Fe& b) {
  const uint64_t* x = a.v;
  const uint64_t* y = b.v;
  u128 r0 = (u128)x[0] * y[0] + (u128)19 * ((u128)x[1] * y[4] + (u128)x[2] * y[3] +
                                            (u128)x[3] * y[2] + (u128)x[4] * y[1]);
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] +
            (u128)19 * ((u128)x[2] * y[4] + (u128)x[3] * y[3] + (u128)x[4] * y[2]);
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] +
            (u128)19 * ((u128)x[3] * y[4] + (u128)x[4] * y[3]);
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
            (u128)19 * ((u128)x[4] * y[4]);
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
            (u128)x[4] * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe out{{(uint64_t)r0 & kMask, (uint64_t)r1 & kMask, (uint64_t)r2 & kMask, (uint64_t)r3 & kMask,
          (uint64_t)r4 & kMask}};
  // r4 has no term times 19, so for carried inputs its carry is below 2^54 and 19 times it fits 64
  // bits.
  out.v[0] += 19 * (uint64_t)(r4 >> 51);
  return fe_carry(out);
}

// The unique representative below p.
Fe fe_canonical(Fe a) {
  a = fe_carry(a);
  // q becomes 1 exactly when a + 19 reaches 2^255, that is when a >= p. Adding 19*q and dropping
  // bit 255 then subtracts p: a = p ends as zero.
  uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask;
  }
  a.v[4] &= kMask;
  return a;
}

bool fe_equals_small(const Fe& a, uint64_t small) {
  const Fe c = fe_canonical(a);
  return c.v[0] == small && c.v[1] == 0 && c.v[2] == 0 && c.v[3] == 0 && c.v[4] == 0;
}

// a^((p-1)/2): 0 for zero, 1 for a non-zero square, p-1 otherwise.
Fe fe_legendre(const Fe& a) {
  // (p-1)/2 = 2^254 - 10, little-endian bytes.
  std::array<uint8_t, 32> exponent;
  exponent.fill(0xFF);
  exponent[0] = 0xF6;
  exponent[31] = 0x3F;
  Fe result{{1, 0, 0, 0, 0}};
  for (int bit = 253; bit >= 0; --bit) {
    result = fe_mul(result, result);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) result = fe_mul(result, a);
  }
  return result;
}

// False for y from p to 2^255 - 1, which would be second encodings of 0 to 18. The low byte
// decides only when all higher bits of y are set, as they are in p.
bool y_is_canonical(const std::array<uint8_t, 32>& s) {
  if ((s[31] & 0x7F) != 0x7F) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xFF) return true;
  }
  return s[0] < 0xED;
}

}  // namespace

bool ed25519_point_decodes(const std::array<uint8_t, 32>& encoded) {
  // d = -121665/121666, little-endian.
  static constexpr std::array<uint8_t, 32> kD = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75,
                                                 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
                                                 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c,
                                                 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
  if (!y_is_canonical(encoded)) return false;
  const bool x_sign = (encoded[31] & 0x80) != 0;
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe y = fe_from_bytes(encoded);
  const Fe yy = fe_mul(y, y);
  const Fe u = fe_sub(yy, one);
  const Fe v = fe_add(fe_mul(fe_from_bytes(kD), yy), one);
  // x^2 = u/v has a root exactly when u*v is a square (v is never zero on this curve).
  const Fe chi = fe_legendre(fe_mul(u, v));
  if (fe_equals_small(chi, 0)) return !x_sign;  // x = 0 has no negative form
  return fe_equals_small(chi, 1);
}

}  // namespace qel::identity
