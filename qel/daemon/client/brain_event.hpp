#pragma once
// What one receive on a brain connection yields: one alternative per known kind, in the
// catalogue's order, and the whole Envelope for any other kind.

#include <cstdint>
#include <variant>
#include <vector>

#include "qel/daemon/protocol/envelope.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_net.hpp"
#include "qel/daemon/protocol/msg_net_stream.hpp"
#include "qel/daemon/protocol/msg_session.hpp"

namespace qel::daemon {

struct BrainOutput {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> data;
  bool operator==(const BrainOutput&) const = default;
};

struct BrainStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> data;
  bool operator==(const BrainStreamData&) const = default;
};

struct BrainOther {
  Envelope envelope;
  bool operator==(const BrainOther&) const = default;
};

using BrainEvent =
    std::variant<BrainOutput, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
                 ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened,
                 NetSent, NetStreamsReply, NetStreamsSinceReply, SessionsReply, PairJoinReply,
                 BrainStreamData, NetStreamEof, NetPresenceEvent, ErrorEvent, BrainOther>;

}  // namespace qel::daemon
