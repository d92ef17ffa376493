#pragma once
// The queue between a brain connection's reader thread and its owner: unbounded, first in first
// out, one producer and one consumer. Once the producer has closed it and it is drained, it
// reads as closed.
//
// The consumer takes everything queued at once and then serves itself without the lock, and the
// producer signals only a consumer that is asleep, so a busy stream of frames costs neither a
// lock hand-over nor a wake-up call per frame.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/daemon/protocol/envelope.hpp"

namespace qel::daemon {

class BrainChannel {
 public:
  using Item = IoResult<Envelope>;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // False when the consumer has gone; the item is then dropped.
  bool put(Item item);
  void close_producer();
  // The producer's last item and its close in one step, so that a consumer that takes the item
  // already sees the channel closed.
  void finish(Item last);
  void close_consumer();
  // Whether the producer has closed (its last item may still be queued).
  bool producer_closed();

  enum class Wait { Item, TimedOut, Closed };
  // An item already queued is taken even when the deadline has passed.
  Wait take(Deadline deadline, std::optional<Item>& out);

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Item> items_;  // guarded by mu_
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  bool consumer_asleep_ = false;
  std::deque<Item> taken_;  // the consumer's own, unguarded
};

}  // namespace qel::daemon
