#pragma once
// What arrived on one stream, as numbered chunks for the subscriber of the moment: each read is
// one chunk and takes the next number, and only the newest kChunkCap chunks are kept.
//
// What it keeps is also bounded in bytes (StreamLimits), whether or not anyone subscribes, by
// pausing its reads, never by joining chunks. Chunks that went to no subscriber yet are unread:
// past the stream's unread bound (or once its remote, the strangers or the host keep their share
// of unread data: its budgets) the stream stops reading from the network, so the peer waits on
// QUIC flow control. Of what went to subscribers only the newest replay bytes stay, for a reader
// that subscribes again from a chunk it missed; a subscriber that comes later than that sees the
// gap in the numbers.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/net/host/net_events.hpp"
#include "qel/net/host/net_quotas.hpp"
#include "qel/net/host/unread_budget.hpp"

namespace qel::net {

class StreamBuffer {
 public:
  static constexpr size_t kMaxChunk = 65536;
  // The chunks kept, read or not: past it the oldest goes as each new one comes.
  static constexpr size_t kChunkCap = 4096;
  // The default limits: what a subscriber may hold back before the stream stops reading from
  // the network, what the stream keeps that no subscriber has had, and what it keeps of what
  // subscribers have had.
  static constexpr size_t kPauseBytes = StreamLimits{}.pause_bytes;
  static constexpr size_t kMaxUnread = StreamLimits{}.unread_bytes;
  static constexpr size_t kReplayBytes = StreamLimits{}.replay_bytes;
  // What one kept chunk costs beyond its bytes, so that a peer sending a byte at a time is held
  // to the same bounds.
  static constexpr size_t kChunkCost = 128;

  using Budgets = std::vector<std::shared_ptr<UnreadBudget>>;

  explicit StreamBuffer(uint64_t stream_id, Budgets budgets = {}, StreamLimits limits = {})
      : stream_id_(stream_id), budgets_(std::move(budgets)), limits_(limits) {}
  // Gives what it held unread back to its budgets.
  ~StreamBuffer();
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Called with no lock held after each change that may let the stream go (its end came, a
  // subscriber came, left or was replaced). Set once, before the buffer is shared.
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  // One read, as one chunk; its number.
  uint64_t push(std::vector<uint8_t> bytes);
  void finish();
  void attach(Subscriber subscriber, uint64_t from_seq);
  void detach(const Subscriber& subscriber);
  uint64_t next_seq() const;
  bool finished() const;
  // The bytes of the chunks kept.
  size_t held_bytes() const;

  // Whether the subscriber of the moment holds the pause bytes or more not yet passed on.
  bool congested() const;
  // Whether what no subscriber has had fills the stream's own share or one of its budgets.
  bool full() const;
  // Whether the stream should stop reading from the network for now.
  bool must_pause() const { return congested() || full(); }
  // Calls `resume` once the stream may read again: its subscriber has drained, has been replaced
  // or has left, a subscriber has taken what was unread, or its budgets have room (at once when
  // nothing holds it back). One call is kept; a later one replaces it.
  void resume_when_room(std::function<void()> resume);
  // Waits while the stream must pause, as a writer into a full pipe would; false when the
  // deadline passed first.
  bool wait_for_room(std::chrono::steady_clock::time_point deadline);

  // Whether what arrived has reached a reader: the end was handed to a subscriber, or a reader
  // followed the stream, had every chunk (perhaps none) and has left since (an end that came
  // later has nobody to go to).
  struct Delivery {
    uint64_t next_seq = 0;
    bool finished = false;
    bool subscribed = false;
    bool delivered = false;
    bool followed = false;  // a subscriber has been attached at some time
  };
  Delivery delivery() const;

 private:
  // The reader paused until the stream may read again. Shared with the hooks of the subscriber
  // and the budgets, which may outlive the buffer.
  struct PausedReader {
    Mutex mu;
    std::function<void()> resume GUARDED_BY(mu);
    void wake();
  };

  static size_t cost(const NetStreamChunk& chunk) { return chunk.data.size() + kChunkCost; }
  // Everything kept is now the subscriber's: the unread cost goes back to the budgets. Returns
  // the resumes that made room for.
  UnreadBudget::Resumes hand_all_locked() REQUIRES(mu_);
  // Drops the oldest chunks past kChunkCap. Returns the resumes the unread ones gave room to.
  UnreadBudget::Resumes drop_oldest_locked() REQUIRES(mu_);
  // Drops the oldest chunks subscribers have had, down to the replay bytes.
  void trim_locked() REQUIRES(mu_);

  const std::shared_ptr<PausedReader> paused_ = std::make_shared<PausedReader>();
  mutable Mutex mu_;
  uint64_t stream_id_;
  const Budgets budgets_;
  const StreamLimits limits_;
  std::function<void()> on_change_;
  std::deque<NetStreamChunk> chunks_ GUARDED_BY(mu_);
  size_t held_bytes_ GUARDED_BY(mu_) = 0;   // the data bytes of chunks_
  size_t held_cost_ GUARDED_BY(mu_) = 0;    // the cost of chunks_
  size_t unread_cost_ GUARDED_BY(mu_) = 0;  // the cost of chunks_ from handed_next_ on
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  bool finished_ GUARDED_BY(mu_) = false;
  // Chunks below this number went to a subscriber (or were skipped).
  uint64_t handed_next_ GUARDED_BY(mu_) = 0;
  bool end_handed_ GUARDED_BY(mu_) = false;
  bool followed_ GUARDED_BY(mu_) = false;
  Subscriber subscriber_ GUARDED_BY(mu_);
};

}  // namespace qel::net
