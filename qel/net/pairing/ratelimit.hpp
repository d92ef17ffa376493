#pragma once
// Admission control of a responder: per subnet one ceremony at a time, and after failures a
// wait that doubles with each consecutive failure up to an hour, so that a joiner cannot
// guess the six-digit code by trying again and again. Times are ceremony-clock seconds.
// Not locked: the pairing host holds it under its pairing lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel::net {

struct RateLimitRefusal {
  enum class Kind { Busy, RetryAfter };
  Kind kind = Kind::Busy;
  uint64_t retry_after_secs = 0;  // for RetryAfter

  static RateLimitRefusal busy() { return {Kind::Busy, 0}; }
  static RateLimitRefusal retry_after(uint64_t secs) { return {Kind::RetryAfter, secs}; }
  std::string to_string() const;
  bool operator==(const RateLimitRefusal&) const = default;
};

// A ceremony started this long ago without an outcome was abandoned.
inline constexpr uint64_t kStaleCeremonySecs = 60;
inline constexpr uint64_t kMaxBackoffSecs = 3600;

// 0 for no failure, then 1, 2, 4, ... seconds, never more than an hour.
uint64_t backoff_secs(uint32_t failures);

struct SubnetPairingState {
  std::optional<uint64_t> active_since;
  uint64_t blocked_until = 0;
  uint32_t failures = 0;

  void note_failure(uint64_t now);
};

class PairingRateLimiter {
 public:
  // None when admitted (the subnet's ceremony is active from now on).
  std::optional<RateLimitRefusal> begin(std::string_view subnet, uint64_t now);
  // `now` is the time given to begin.
  void failure(std::string_view subnet, uint64_t now);
  void success(std::string_view subnet);

  const SubnetPairingState* state(std::string_view subnet) const;

 private:
  std::unordered_map<std::string, SubnetPairingState> subnets_;
};

}  // namespace qel::net
