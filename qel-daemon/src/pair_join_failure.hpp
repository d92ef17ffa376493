#pragma once
// Why a pairing join failed, and how the broker reports it to the client that asked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/daemon/msg_net_stream.hpp"

namespace qel::daemon {

struct PairJoinFailure {
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };
  Kind kind = Kind::Other;
  // NoSeedHolder: why none was reached; UnknownSubnet: the subnet name; Other: the pairing
  // error's own text. Unused by the other kinds.
  std::string text;
  std::optional<uint64_t> retry_after_secs;  // RateLimited only

  std::string to_string() const;
};

// "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other".
std::string_view pair_join_class(PairJoinFailure::Kind kind);

// The "pair-joined" reply for a failed join: the class, the delay (rate-limited only) and the
// failure's text as detail.
PairJoinReply pair_join_failure_reply(const PairJoinFailure& failure);

}  // namespace qel::daemon
