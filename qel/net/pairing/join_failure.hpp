#pragma once
// Why a pairing join failed: six kinds, each with the text the user reads and the class name
// under which a local client is told.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::net {

struct PairingError;

struct PairJoinFailure {
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };
  Kind kind = Kind::Other;
  // NoSeedHolder: why none was reached; UnknownSubnet: the subnet name; Other: the pairing
  // error's own text. Unused by the other kinds.
  std::string text;
  std::optional<uint64_t> retry_after_secs;  // RateLimited only

  static PairJoinFailure from_pairing_error(const PairingError& e);
  std::string to_string() const;
  // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other".
  std::string_view reply_class() const;
};

}  // namespace qel::net
