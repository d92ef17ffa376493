#pragma once
// What arrived on one stream, as numbered chunks for the subscriber of the moment. Only the
// newest chunks are kept; a subscriber that comes late sees the gap in the numbers.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "qel/net/host/net_events.hpp"

namespace qel::net {

class StreamBuffer {
 public:
  static constexpr size_t kCap = 4096;
  static constexpr size_t kMaxChunk = 65536;
  // What a subscriber may hold back before the stream stops reading from the network.
  static constexpr size_t kPauseBytes = 16u << 20;

  explicit StreamBuffer(uint64_t stream_id) : stream_id_(stream_id) {}

  void push(std::vector<uint8_t> bytes);
  void finish();
  void attach(Subscriber subscriber, uint64_t from_seq);
  void detach(const Subscriber& subscriber);
  uint64_t next_seq() const;
  bool finished() const;

  // Whether the subscriber of the moment holds kPauseBytes or more not yet passed on.
  bool congested() const;
  // Calls `resume` once the subscriber of the moment has drained, or once it has been replaced
  // or has left (at once without one). One call is kept; a later one replaces it.
  void resume_when_drained(std::function<void()> resume);
  // Waits while the subscriber is congested, as a writer into a full pipe would; false when
  // the deadline passed first.
  bool wait_while_congested(std::chrono::steady_clock::time_point deadline);

  // Whether what arrived has reached a reader: the end was handed to a subscriber, or a reader
  // followed the stream, had every chunk (perhaps none) and has left since (an end that came
  // later has nobody to go to).
  struct Delivery {
    uint64_t next_seq = 0;
    bool finished = false;
    bool subscribed = false;
    bool delivered = false;
  };
  Delivery delivery() const;

 private:
  // The reader paused for a congested subscriber. Shared with the subscriber's hook, which
  // may outlive the buffer.
  struct PausedReader {
    std::mutex mu;
    std::function<void()> resume;  // guarded by mu
    void wake();
  };

  const std::shared_ptr<PausedReader> paused_ = std::make_shared<PausedReader>();
  mutable std::mutex mu_;
  uint64_t stream_id_;
  std::deque<NetStreamChunk> chunks_;
  uint64_t next_seq_ = 0;
  bool finished_ = false;
  uint64_t handed_next_ = 0;  // chunks below this number went to a subscriber (or were skipped)
  bool end_handed_ = false;
  bool followed_ = false;  // a subscriber has been attached at some time
  Subscriber subscriber_;
};

}  // namespace qel::net
