#pragma once
// Carries a session's output from the terminal's reader to the session on a thread of its own.
// The terminal holds only a few KiB that its reader has not taken, and a program's writes stop
// while that is full; the reader therefore goes back to the terminal as soon as a chunk is
// queued here, and the encoding of the chunk and its hand-over to every subscriber's queue
// happen meanwhile on the relay's thread. The reader copies into buffers the relay gives back
// once it has pushed them, and the relay makes the copy the session keeps: the reader's thread
// never grows the heap for the session's ring (a heap growth in a busy process takes the
// address-space lock and page faults, which a terminal's reader cannot afford per chunk).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "qel/base/channel.hpp"
#include "qel/base/mutex.hpp"
#include "qel/base/thread_group.hpp"

namespace qel::daemon {

// Chunks queued between the reader and the relay's thread: with the reader's 8 KiB chunks,
// at most 1 MiB held before the reader waits.
inline constexpr std::size_t kOutputRelayDepth = 128;
// Buffers kept for the reader between chunks; more in flight are allocated and freed.
inline constexpr std::size_t kOutputRelaySpareBuffers = 16;

class OutputRelay {
 public:
  // The chunk as the session keeps it in its ring: made on the relay's thread, then shared.
  using Bytes = std::shared_ptr<const std::string>;
  using Push = std::function<void(const Bytes& chunk)>;

  // Starts the relay's thread in `threads`; without one, hand() pushes on its caller's thread.
  OutputRelay(ThreadGroup& threads, Push push, std::size_t depth = kOutputRelayDepth);
  // Returns once every chunk handed over has been pushed: what follows the last chunk (the
  // exit event) must not overtake it.
  ~OutputRelay();
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // Queues a copy of the chunk, in order; waits only while `depth` chunks are queued already.
  void hand(std::span<const uint8_t> chunk);

 private:
  struct Drained {
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  };
  // Emptied buffers on their way back from the relay's thread to the reader.
  struct Spares {
    Mutex mu;
    std::vector<std::string> buffers GUARDED_BY(mu);
  };

  Push push_;  // used here only when no thread could be started
  Sender<std::string> to_thread_;
  std::shared_ptr<Drained> drained_;
  std::shared_ptr<Spares> spares_;
  bool threaded_ = false;
};

}  // namespace qel::daemon
