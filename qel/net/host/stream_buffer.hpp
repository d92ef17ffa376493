#pragma once
// What arrived on one stream, as numbered chunks for the subscriber of the moment. Only the
// newest chunks are kept; a subscriber that comes late sees the gap in the numbers.

#include <deque>
#include <mutex>

#include "qel/net/host/net_events.hpp"

namespace qel::net {

class StreamBuffer {
 public:
  static constexpr size_t kCap = 4096;
  static constexpr size_t kMaxChunk = 65536;

  explicit StreamBuffer(uint64_t stream_id) : stream_id_(stream_id) {}

  void push(std::vector<uint8_t> bytes);
  void finish();
  void attach(Subscriber subscriber, uint64_t from_seq);
  void detach(const Subscriber& subscriber);
  uint64_t next_seq() const;
  bool finished() const;

  // Whether what arrived has reached a reader: the end was handed to a subscriber, or every
  // chunk was and the reader has left since (an end that came later has nobody to go to).
  struct Delivery {
    uint64_t next_seq = 0;
    bool finished = false;
    bool subscribed = false;
    bool delivered = false;
  };
  Delivery delivery() const;

 private:
  mutable std::mutex mu_;
  uint64_t stream_id_;
  std::deque<NetStreamChunk> chunks_;
  uint64_t next_seq_ = 0;
  bool finished_ = false;
  uint64_t handed_next_ = 0;  // chunks below this number went to a subscriber (or were skipped)
  bool end_handed_ = false;
  Subscriber subscriber_;
};

}  // namespace qel::net
