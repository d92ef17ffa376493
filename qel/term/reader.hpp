#pragma once
// The thread that reads a program's output in chunks, answers the cursor-position queries it
// finds there (some programs wait for that answer before they draw anything), and hands every
// chunk to a sink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "qel/base/io_error.hpp"
#include "qel/base/thread_group.hpp"
#include "qel/term/surface_writer.hpp"

namespace qel::term {

inline constexpr std::size_t OUTPUT_CHUNK_LEN = 8192;

// Reads up to len bytes; 0 is the end of output. Interrupted reads may fail with Interrupted.
using OutputSource = std::function<IoResult<std::size_t>(void* buf, std::size_t len)>;
// Called on the reader thread for every non-empty read; the bytes are valid during the call.
using OutputSink = std::function<void(std::span<const uint8_t> chunk)>;

struct OutputReaderState {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> replies{0};  // cursor-position queries answered so far
  std::atomic<uint64_t> bytes{0};    // output bytes read so far
  std::atomic<bool> ended{false};    // the thread has left its loop
  std::mutex end_mu;                 // with end_cv, for waits on `ended`
  std::condition_variable end_cv;
};

// The handle of a running reader. Dropping it neither stops nor joins the thread: the group
// the thread was started in joins it, once the output has ended.
class OutputReader {
 public:
  explicit OutputReader(std::shared_ptr<OutputReaderState> state) : state_(std::move(state)) {}
  void request_stop() const { state_->stop.store(true, std::memory_order_relaxed); }
  uint64_t replies() const { return state_->replies.load(std::memory_order_relaxed); }
  uint64_t bytes() const { return state_->bytes.load(std::memory_order_relaxed); }
  bool ended() const { return state_->ended.load(std::memory_order_acquire); }
  // Waits until the thread has handed over its last chunk and left its loop; false when the
  // deadline came first (something else still holds the terminal open).
  bool wait_ended(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->end_mu);
    return state_->end_cv.wait_until(lock, deadline, [&] { return ended(); });
  }

 private:
  std::shared_ptr<OutputReaderState> state_;
};

// Counts the queries (ESC [ 6 n) that the chunk completes; `state` (0..3) carries a partial
// match from one chunk to the next.
std::size_t count_cursor_queries(int& state, std::span<const uint8_t> chunk);

// Starts the reader thread in `threads`. None when no thread could be started.
std::optional<OutputReader> start_output_reader(ThreadGroup& threads, OutputSource source,
                                                std::shared_ptr<SurfaceWriter> writer,
                                                OutputSink sink);

}  // namespace qel::term
