/*
 * Gives each subscriber of a session its own thread, which writes the stored chunks first and then
 * whatever arrives on its channel. Viewers and the controller share forward_live for the second
 * part; a viewer also gets the size frame before and, if evicted, a notice after. The controller's
 * thread additionally moves resume_seq past the chunks it has written. A failed write ends the
 * thread.
 */
#include "qel/daemon/broker/forwarders.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/output_frame.hpp"

namespace qel::daemon {
namespace {

Frame chunk_frame(uint64_t session_id, const Chunk& chunk) {
  const auto& bytes = *chunk.second;
  return output_frame(session_id, chunk.first,
                      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Raises resume to next but never lowers it. A failed exchange reloads cur: going from 5 to 8, if
// another thread stores 9 first, the loop finds 9 is not below 8 and leaves it.
void advance_resume_to(std::atomic<uint64_t>& resume, uint64_t next) {
  uint64_t cur = resume.load(std::memory_order_acquire);
  while (cur < next && !resume.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
  }
}

// Writes what the channel carries, in batches, until it ends (true) or a write fails (false).
// After a write the forwarder lingers for more only while its session prints fast, that is when
// the batch held several chunks or came right after the last write: a burst then goes out in
// batches with one wake-up each, while the echo of a keystroke still goes out at once.
template <class T, class BytesOf, class Written>
bool forward_live(Receiver<T>& live, ConnWriter& writer, BytesOf bytes_of, Written written) {
  using Clock = std::chrono::steady_clock;
  std::vector<T> batch;
  std::vector<std::string_view> bytes;
  std::chrono::microseconds linger{0};
  for (;;) {
    // Taken right before the receive, so the difference below is the time spent waiting for this
    // batch, any linger included.
    const auto asked = Clock::now();
    if (!live.recv_batch(batch, kSubscriberBatch, linger, kSubscriberWakeBatch)) return true;
    const bool busy = batch.size() > 1 || Clock::now() - asked < kSubscriberBusyGap;
    bytes.clear();
    // The views point into the frames that batch holds, so batch must stay untouched until the
    // write returns.
    for (const auto& item : batch) bytes.emplace_back(bytes_of(item));
    if (!writer.write_to_subscriber(bytes)) return false;
    // Reached only after a successful write, so the controller's resume point does not count a
    // frame that failed to go out.
    written(batch);
    linger = busy ? kSubscriberLinger : std::chrono::microseconds{0};
  }
}

}  // namespace

bool start_viewer_forwarder(ThreadGroup& threads, uint64_t session_id, ConnWriterRef writer,
                            Frame size_frame, std::vector<Chunk> backlog, Receiver<Frame> live,
                            std::shared_ptr<std::atomic<bool>> evicted) {
  auto channel = std::make_shared<Receiver<Frame>>(std::move(live));
  return threads.start(
      "viewer-fwd",
      [session_id, writer = std::move(writer), size_frame = std::move(size_frame),
       backlog = std::move(backlog), channel, evicted = std::move(evicted)]() mutable {
        Receiver<Frame>& live = *channel;
        if (!writer->write_to_subscriber(size_frame)) return;
        for (const auto& chunk : backlog)
          if (!writer->write_to_subscriber(chunk_frame(session_id, chunk))) return;
        backlog.clear();
        const bool ended = forward_live(
            live, *writer, [](const Frame& frame) -> std::string_view { return *frame; },
            [](const std::vector<Frame>&) {});
        if (!ended) return;
        // Read after the channel has ended: it can also end without an eviction, and then nothing
        // more is sent.
        if (evicted->load(std::memory_order_acquire))
          (void)writer->write_to_subscriber(viewer_evicted_envelope(session_id));
      });
}

bool start_controller_forwarder(ThreadGroup& threads, uint64_t session_id, ConnWriterRef writer,
                                std::vector<Chunk> backlog, Receiver<ControllerItem> live,
                                std::shared_ptr<SessionCounters> counters, uint64_t generation) {
  auto channel = std::make_shared<Receiver<ControllerItem>>(std::move(live));
  return threads.start("controller-fwd", [session_id, writer = std::move(writer),
                                          backlog = std::move(backlog), channel,
                                          counters = std::move(counters), generation]() mutable {
    Receiver<ControllerItem>& live = *channel;
    for (const auto& chunk : backlog) {
      // A controller installed since this one started takes over the backlog.
      if (counters->controller_generation.load(std::memory_order_acquire) != generation) return;
      if (!writer->write_to_subscriber(chunk_frame(session_id, chunk))) return;
      // Advanced chunk by chunk: with a backlog of 4, 5, 6 and a stop after 5, resume_seq is left
      // at 6.
      advance_resume_to(counters->resume_seq, saturating_next(chunk.first));
    }
    backlog.clear();
    (void)forward_live(
        live, *writer, [](const ControllerItem& item) -> std::string_view { return *item.frame; },
        [&counters](const std::vector<ControllerItem>& written) {
          for (const auto& item : written) {
            if (!item.seq) continue;
            uint64_t expected = *item.seq;
            // Moves only when resume_seq equals this item's own number: at 7, item 7 makes it 8,
            // while item 9 changes nothing. Unlike a backlog chunk, a live item cannot carry it
            // over a gap.
            counters->resume_seq.compare_exchange_strong(expected, saturating_next(*item.seq),
                                                         std::memory_order_acq_rel,
                                                         std::memory_order_acquire);
          }
        });
  });
}

}  // namespace qel::daemon
