#pragma once
// Carries a session's output from the terminal's reader to the session on a thread of its own.
// The terminal holds only a few KiB that its reader has not taken, and a program's writes stop
// while that is full; the reader therefore goes back to the terminal as soon as a chunk is
// queued here, and the encoding of the chunk and its hand-over to every subscriber's queue
// happen meanwhile on the relay's thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "qel/base/channel.hpp"
#include "qel/base/mutex.hpp"
#include "qel/base/thread_group.hpp"

namespace qel::daemon {

// Chunks queued between the reader and the relay's thread: with the reader's 8 KiB chunks,
// at most half a MiB held before the reader waits.
inline constexpr std::size_t kOutputRelayDepth = 64;

class OutputRelay {
 public:
  // The chunk as the session keeps it in its ring: copied once, off the terminal, then shared.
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

  Push push_;  // used here only when no thread could be started
  Sender<Bytes> to_thread_;
  std::shared_ptr<Drained> drained_;
  bool threaded_ = false;
};

}  // namespace qel::daemon
