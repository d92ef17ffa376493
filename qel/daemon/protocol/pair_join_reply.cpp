/*
 * Turns a join failure into the client's reply, copying the delay for RateLimited alone, so a
 * delay set on another kind is dropped.
 */
#include "qel/daemon/protocol/pair_join_reply.hpp"

namespace qel::daemon {

PairJoinReply pair_join_failure_reply(const PairJoinFailure& failure) {
  PairJoinReply reply;
  reply.ok = false;
  reply.failure_class = std::string(failure.reply_class());
  if (failure.kind == PairJoinFailure::Kind::RateLimited)
    reply.retry_after_secs = failure.retry_after_secs;
  reply.detail = failure.to_string();
  return reply;
}

}  // namespace qel::daemon
