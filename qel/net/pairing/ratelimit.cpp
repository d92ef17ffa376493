/*
 * Decides whether a subnet may start a pairing ceremony. An admission through begin marks the
 * subnet active until failure or success reports the outcome, or until the mark goes stale.
 * Failures lengthen the block, and a success wipes the subnet's record.
 */
#include "qel/net/pairing/ratelimit.hpp"

#include <limits>

namespace qel::net {

std::string RateLimitRefusal::to_string() const {
  if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return "pairing rate-limited \u2014 retry in " + std::to_string(retry_after_secs) + "s";
}

// Failures 1, 2, 3 and 4 give 1, 2, 4 and 8 seconds; 12 give 2048, and 13 reach the cap. The early
// return also keeps the shift below 64 bits.
uint64_t backoff_secs(uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 13) return kMaxBackoffSecs;  // 2^12 already exceeds the cap
  uint64_t wait = uint64_t{1} << (failures - 1);
  return wait < kMaxBackoffSecs ? wait : kMaxBackoffSecs;
}

void SubnetPairingState::note_failure(uint64_t now) {
  // Both the count and the end of the block saturate, since a wrap to a small value would lift the
  // block.
  if (failures != std::numeric_limits<uint32_t>::max()) ++failures;
  uint64_t wait = backoff_secs(failures);
  blocked_until = now > std::numeric_limits<uint64_t>::max() - wait
                      ? std::numeric_limits<uint64_t>::max()
                      : now + wait;
}

std::optional<RateLimitRefusal> PairingRateLimiter::begin(std::string_view subnet, uint64_t now) {
  auto& st = subnets_[std::string(subnet)];
  if (st.active_since) {
    // A clock that stepped back counts as no time elapsed, so the unsigned subtraction cannot wrap
    // and make the ceremony look stale.
    uint64_t elapsed = now >= *st.active_since ? now - *st.active_since : 0;
    if (elapsed < kStaleCeremonySecs) return RateLimitRefusal::busy();
    st.active_since.reset();
    // An abandoned ceremony counts as a failure. One begun at 100 with no outcome, followed by a
    // first new attempt at 170, blocks until 171, so that attempt is told to retry in 1 second.
    st.note_failure(now);
  }
  if (now < st.blocked_until) return RateLimitRefusal::retry_after(st.blocked_until - now);
  st.active_since = now;
  return std::nullopt;
}

void PairingRateLimiter::failure(std::string_view subnet, uint64_t now) {
  auto it = subnets_.find(std::string(subnet));
  if (it == subnets_.end()) return;
  it->second.active_since.reset();
  it->second.note_failure(now);
}

void PairingRateLimiter::success(std::string_view subnet) {
  auto it = subnets_.find(std::string(subnet));
  if (it == subnets_.end()) return;
  it->second = SubnetPairingState{};
}

const SubnetPairingState* PairingRateLimiter::state(std::string_view subnet) const {
  auto it = subnets_.find(std::string(subnet));
  return it == subnets_.end() ? nullptr : &it->second;
}

}  // namespace qel::net
