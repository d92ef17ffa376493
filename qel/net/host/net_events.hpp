#pragma once
// What the network host tells its subscribers, as plain records; the broker wraps them in
// its own frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qel::net {

struct NetPresenceEvent {
  uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"
  uint64_t conn_id = 0;
  std::string remote_id_hex;
};

struct NetStreamChunk {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> data;
};

struct NetStreamEnd {
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;
};

struct NetStreamInfo {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
};

// A page of the streams that came since a mark, and the mark of its last one (the asked mark
// when the page is empty).
struct NetStreamsSince {
  std::vector<NetStreamInfo> streams;
  uint64_t last = 0;
};

using NetHostEvent = std::variant<NetPresenceEvent, NetStreamChunk, NetStreamEnd>;

// One brain connection's event sink. `deliver` is called with host locks held and from the
// network thread, so it must queue and return, never wait on the brain. Subscribers are
// compared by identity (the shared handle), never by contents.
class NetSubscriber {
 public:
  virtual ~NetSubscriber() = default;
  virtual void deliver(const NetHostEvent& event) = 0;

  // Stream data handed to `deliver` and not yet passed on to the brain. While a stream's
  // subscriber holds much, the stream stops reading from the network, so a fast peer waits
  // (QUIC flow control) instead of having its data dropped for a slow brain.
  virtual size_t backlog_bytes() const { return 0; }
  // Calls `resume` once the backlog has fallen low again, from any thread and with no host
  // lock held; at once when it is low already. A subscriber that goes away first calls it
  // then. One call is kept per stream (several streams may share one subscriber); a later one
  // for the same stream replaces it.
  virtual void when_drained(uint64_t stream_id, std::function<void()> resume) {
    (void)stream_id;
    resume();
  }
};
using Subscriber = std::shared_ptr<NetSubscriber>;

}  // namespace qel::net
