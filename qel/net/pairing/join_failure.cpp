/*
 * Maps the errors of a pairing ceremony to the failure kinds of a join, and renders each kind as a
 * sentence for the user and as a short class name.
 */
#include "qel/net/pairing/join_failure.hpp"

#include "qel/net/pairing/wire.hpp"

namespace qel::net {
namespace {

PairJoinFailure failure(PairJoinFailure::Kind kind, std::string text = {}) {
  return PairJoinFailure{kind, std::move(text), std::nullopt};
}

}  // namespace

PairJoinFailure PairJoinFailure::from_pairing_error(const PairingError& e) {
  switch (e.kind) {
    case PairingError::Kind::Io:
    case PairingError::Kind::Protocol:
      return failure(Kind::Other, e.text);
    case PairingError::Kind::Refused:
      // Busy and a timed refusal share one kind; the missing wait time is what later makes
      // to_string choose the "busy" sentence instead of "retry in".
      if (e.refusal.kind == RateLimitRefusal::Kind::Busy) return failure(Kind::RateLimited);
      return PairJoinFailure{Kind::RateLimited, {}, e.refusal.retry_after_secs};
    case PairingError::Kind::TotpWindow:
      return failure(Kind::ClockSkew);
    case PairingError::Kind::UnknownSubnet:
      return failure(Kind::UnknownSubnet, e.text);
    case PairingError::Kind::Spake:
      return failure(Kind::WrongCode);
  }
  // Reached only by a value outside the enumerators, as the switch has no default and each case
  // returns.
  return failure(Kind::Other, e.to_string());
}

std::string PairJoinFailure::to_string() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return "no seed-holder found: " + text;
    case Kind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      if (retry_after_secs)
        return "rate-limited \u2014 retry in " + std::to_string(*retry_after_secs) + "s";
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet:
      return "responder holds no subnet '" + text + "'";
    case Kind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case Kind::Other:
      return text;
  }
  return text;
}

std::string_view PairJoinFailure::reply_class() const {
  // Indexed by the numeric value of Kind, so the names must stay in the order of the enumerators:
  // ClockSkew is 4 and picks "clock-skew". A new kind needs its name at the same place, or the
  // index reads the wrong entry or runs past the end.
  static constexpr std::string_view kClasses[] = {"no-seed-holder", "wrong-code", "rate-limited",
                                                  "unknown-subnet", "clock-skew", "other"};
  return kClasses[static_cast<int>(kind)];
}

}  // namespace qel::net
