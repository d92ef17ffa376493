#pragma once
// The numbered log of peers connecting and disconnecting, with at most one subscriber.

#include <deque>
#include <mutex>

#include "qel/net/host/net_events.hpp"

namespace qel::net {

class PresenceLog {
 public:
  static constexpr size_t kCap = 4096;

  void push(std::string kind, uint64_t conn_id, std::string remote_id_hex);
  // Replaces the subscriber and replays the kept events from `from_seq`.
  void subscribe(Subscriber subscriber, uint64_t from_seq);
  void unsubscribe(const Subscriber& subscriber);
  uint64_t next_seq() const;

 private:
  mutable std::mutex mu_;
  std::deque<NetPresenceEvent> events_;
  uint64_t next_seq_ = 0;
  Subscriber subscriber_;
};

}  // namespace qel::net
