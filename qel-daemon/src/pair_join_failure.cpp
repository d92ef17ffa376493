/*
 * Turns a failed pairing join into a sentence for people, a fixed class word for programs, and a
 * reply that carries both.
 */
#include "qel/daemon/pair_join_failure.hpp"

namespace qel::daemon {

std::string PairJoinFailure::to_string() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return "no seed-holder found: " + text;
    case Kind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      // A delay of 30 gives "rate-limited — retry in 30s"; without a delay the refusal is worded
      // as a busy responder.
      if (retry_after_secs)
        return "rate-limited — retry in " + std::to_string(*retry_after_secs) + "s";
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet:
      return "responder holds no subnet '" + text + "'";
    case Kind::ClockSkew:
      return "TOTP step rejected — check this machine's clock";
    case Kind::Other:
      return text;
  }
  // Reached only when kind holds none of the enumerators; leaving out a default case lets
  // compilers warn when a new kind is not handled.
  return text;
}

std::string_view pair_join_class(PairJoinFailure::Kind kind) {
  switch (kind) {
    case PairJoinFailure::Kind::NoSeedHolder:
      return "no-seed-holder";
    case PairJoinFailure::Kind::WrongCode:
      return "wrong-code";
    case PairJoinFailure::Kind::RateLimited:
      return "rate-limited";
    case PairJoinFailure::Kind::UnknownSubnet:
      return "unknown-subnet";
    case PairJoinFailure::Kind::ClockSkew:
      return "clock-skew";
    case PairJoinFailure::Kind::Other:
      return "other";
  }
  return "other";
}

PairJoinReply pair_join_failure_reply(const PairJoinFailure& failure) {
  PairJoinReply reply;
  reply.ok = false;
  reply.failure_class = std::string(pair_join_class(failure.kind));
  // Copied for this kind alone, so a delay set on another kind never reaches the client.
  if (failure.kind == PairJoinFailure::Kind::RateLimited)
    reply.retry_after_secs = failure.retry_after_secs;
  reply.detail = failure.to_string();
  return reply;
}

}  // namespace qel::daemon
