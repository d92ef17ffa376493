/*
 * Turns Unix seconds into a step and a step into a padded six-digit code, with hotp doing the
 * keyed part. The functions keep no state, so two ends with the same seed and step get the same
 * code.
 */
#include "qel/net/pairing/totp.hpp"

#include "qel/base/byte_order.hpp"
#include "qel/base/crypto.hpp"

namespace qel::net {

uint32_t hotp(std::span<const uint8_t> key, uint64_t counter, uint32_t digits) {
  std::array<uint8_t, 8> msg{};
  store_u64_be(msg.data(), counter);
  Sha1Digest mac = hmac_sha1(key, msg);
  // The low nibble is at most 15, so the four bytes read end at index 18 at the latest, within the
  // 20-byte MAC.
  size_t o = mac[19] & 0x0f;
  uint32_t value = load_u32_be(&mac[o]) & 0x7fffffffu;  // dynamic truncation: 31 bits
  uint32_t modulus = 1;
  // Nine digits give 1,000,000,000, which fits in 32 bits; ten would overflow.
  for (uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return value % modulus;
}

std::string pairing_code(std::span<const uint8_t, kTotpSeedLen> seed, uint64_t step) {
  std::string digits = std::to_string(hotp(seed, step, 6));
  return std::string(6 - digits.size(), '0') + digits;
}

TotpStep totp_step(uint64_t unix_secs) {
  return TotpStep{unix_secs / kTotpStepSecs, unix_secs % kTotpStepSecs};
}

bool step_in_window(uint64_t a, uint64_t b) {
  return (a > b ? a - b : b - a) < 2;
}

}  // namespace qel::net
