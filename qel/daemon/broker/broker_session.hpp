#pragma once
// The streaming state of one terminal session: its numbered output ring, the viewers that
// follow it (at most 32 by request), the one controller that may resize it, and the resume
// sequence a new controller starts from. Every method runs with `mu` held, and nothing done
// under it waits on a connection: subscribers are fed through bounded channels read by their
// own forwarder threads, and a subscriber that cannot keep up is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/channel.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/thread_group.hpp"
#include "qel/daemon/protocol/conn_writer.hpp"
#include "qel/daemon/translation/info_mirror.hpp"
#include "qel/daemon/protocol/msg_session.hpp"

namespace qel::daemon {

inline constexpr std::size_t kViewerCap = 32;
inline constexpr std::size_t kViewerChannelCap = 256;
inline constexpr std::size_t kControllerChannelCap = 4096;
inline constexpr uint64_t kControllerStallMs = 5000;
// A forwarder writes at most this many frames at once. While its session prints fast (a batch
// of several chunks, or one that came within the busy gap of the last write) it waits up to the
// linger for more after a write before it asks to be woken: a burst reaches its subscribers in
// batches, with one wake-up of forwarder and subscriber per batch rather than per chunk, for at
// most the linger's delay; output after a pause, like a keystroke's echo, goes out at once.
// A lingering forwarder is woken as soon as kSubscriberWakeBatch frames wait: it never sits out
// its linger while its subscriber has read everything and waits too, and the batch stays well
// below what the connection's socket buffers hold, so the subscriber has the next batch to read
// before it runs out.
inline constexpr std::size_t kSubscriberBatch = 64;
inline constexpr std::size_t kSubscriberWakeBatch = 16;
inline constexpr std::chrono::microseconds kSubscriberLinger{1000};
inline constexpr std::chrono::microseconds kSubscriberBusyGap{20};

using Chunk = std::pair<uint64_t, std::shared_ptr<const std::string>>;  // (seq, bytes)

struct ControllerItem {
  Frame frame;
  std::optional<uint64_t> seq;  // set for output chunks
};

struct ViewerSlot {
  Sender<Frame> sender;
  ConnWriterRef writer;
  std::shared_ptr<std::atomic<bool>> evicted;
};

struct ControllerSlot {
  Sender<ControllerItem> sender;
  ConnWriterRef writer;
  std::optional<std::string> by;
  uint64_t last_accept_ms = 0;
};

struct SessionCounters {
  std::atomic<uint64_t> resume_seq{0};
  std::atomic<uint64_t> controller_generation{0};
};

class BrokerSession {
 public:
  // The subscribers' forwarder threads run in `threads`, which must outlive the session.
  BrokerSession(uint64_t id, uint64_t ring_cap, std::string endpoint, uint16_t rows, uint16_t cols,
                std::shared_ptr<InfoMirror> mirror, std::shared_ptr<const Clock> clock,
                ThreadGroup& threads);

  std::mutex mu;

  uint64_t id() const { return id_; }
  const std::string& endpoint() const { return endpoint_; }
  uint64_t next_seq() const { return next_seq_; }
  std::size_t ring_len() const { return ring_.size(); }
  std::size_t viewer_count() const { return viewers_.size(); }
  uint64_t resume_seq() const { return counters_->resume_seq.load(std::memory_order_acquire); }
  std::pair<uint16_t, uint16_t> size() const { return {rows_, cols_}; }

  // Numbers the chunk, keeps it in the ring and fans it out. Returns whether the controller
  // must go and the generation seen, for clear_controller_if under a fresh lock.
  std::pair<bool, uint64_t> push_output(std::shared_ptr<const std::string> bytes);
  std::pair<bool, uint64_t> fan_out(const Frame& frame, uint64_t seq);

  SubscribeOutcome subscribe(const ConnWriterRef& writer, uint64_t from_seq, AttachIntent intent,
                             const std::optional<std::string>& by);
  void add_viewer(const ConnWriterRef& writer, uint64_t from_seq);
  void install_controller(const ConnWriterRef& writer, const std::optional<std::string>& by,
                          uint64_t from_seq);
  void clear_controller();
  void clear_controller_if(uint64_t generation);
  void apply_size(uint16_t rows, uint16_t cols);
  void leave(const ConnWriter* writer);

  // The program has ended and its last output is in: each subscriber's queue takes the exit
  // frame (none when the exit status is unknown) behind the output queued before it, and is
  // closed, so that its forwarder writes what it holds and ends. Nothing here waits: a viewer
  // whose queue is full is evicted instead, and a controller whose queue is full is dropped
  // without the event. Whoever subscribes later gets the backlog and then the exit frame.
  void end(std::optional<Frame> exit_frame);
  bool ended() const { return ended_; }

  bool is_controller(const ConnWriter* writer) const;
  std::optional<std::string> controller_by() const;
  std::vector<ConnWriterRef> subscriber_writers() const;

 private:
  std::vector<Chunk> backlog_from(uint64_t from_seq) const;
  void evict(const std::vector<uint64_t>& ids);
  void write_driven_by();
  void write_viewer_count();

  const uint64_t id_;
  const uint64_t ring_cap_;
  const std::string endpoint_;
  std::shared_ptr<InfoMirror> mirror_;
  std::shared_ptr<const Clock> clock_;
  ThreadGroup& threads_;
  uint16_t rows_;
  uint16_t cols_;
  uint64_t next_seq_ = 0;
  std::deque<Chunk> ring_;
  std::map<uint64_t, ViewerSlot> viewers_;
  uint64_t next_viewer_id_ = 0;
  std::optional<ControllerSlot> controller_;
  std::shared_ptr<SessionCounters> counters_;
  bool ended_ = false;
  std::optional<Frame> exit_frame_;  // set when ended with a known exit status
};

// n + 1, staying at the largest value instead of wrapping.
inline uint64_t saturating_next(uint64_t n) {
  return n == UINT64_MAX ? n : n + 1;
}

}  // namespace qel::daemon
