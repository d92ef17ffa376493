#include "qel/net/pairing/totp.hpp"

#include "qel/base/crypto.hpp"

namespace qel::net {

uint32_t hotp(std::span<const uint8_t> key, uint64_t counter, uint32_t digits) {
  std::array<uint8_t, 8> msg{};
  for (int i = 7; i >= 0; --i, counter >>= 8)
    msg[static_cast<size_t>(i)] = static_cast<uint8_t>(counter);
  Sha1Digest mac = hmac_sha1(key, msg);
  size_t o = mac[19] & 0x0f;
  uint32_t value = ((uint32_t{mac[o]} & 0x7f) << 24) | (uint32_t{mac[o + 1]} << 16) |
                   (uint32_t{mac[o + 2]} << 8) | uint32_t{mac[o + 3]};
  uint32_t modulus = 1;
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
