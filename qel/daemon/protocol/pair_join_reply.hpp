#pragma once
// How the broker reports a failed pairing join to the client that asked.

#include "qel/daemon/protocol/msg_net_stream.hpp"
#include "qel/net/pairing/join_failure.hpp"

namespace qel::daemon {

using net::PairJoinFailure;

// The "pair-joined" reply for a failed join: the class, the delay (rate-limited only) and the
// failure's text as detail.
PairJoinReply pair_join_failure_reply(const PairJoinFailure& failure);

}  // namespace qel::daemon
