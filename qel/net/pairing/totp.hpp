#pragma once
// The six-digit pairing code: a time-based one-time code (HOTP of the subnet seed at the
// 30-second step), and the window of steps a responder accepts.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qel::net {

inline constexpr size_t kTotpSeedLen = 20;
inline constexpr uint64_t kTotpStepSecs = 30;

// RFC 4226 with HMAC-SHA-1; `digits` from 1 to 9.
uint32_t hotp(std::span<const uint8_t> key, uint64_t counter, uint32_t digits);

// Six decimal digits with leading zeros.
std::string pairing_code(std::span<const uint8_t, kTotpSeedLen> seed, uint64_t step);

struct TotpStep {
  uint64_t step = 0;
  uint64_t secs_into_step = 0;
};
TotpStep totp_step(uint64_t unix_secs);

// The two steps differ by at most one, either way.
bool step_in_window(uint64_t a, uint64_t b);

}  // namespace qel::net
