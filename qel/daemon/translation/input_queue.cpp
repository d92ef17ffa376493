/*
 * Hands input chunks to one writer thread through a bounded channel. enqueue only tries the
 * channel and reports the outcome, while the thread started by create takes the chunks in order
 * and may block in the write function. The backpressure flag changes on Accepted and Full
 * outcomes, and the mirror is told only when it flips.
 */
#include "qel/daemon/translation/input_queue.hpp"

#include "qel/base/decimal.hpp"

namespace qel::daemon {

std::size_t input_queue_depth_from(const std::optional<std::string>& value) {
  auto depth = value ? parse_u64_decimal(*value) : std::nullopt;
  if (!depth || *depth == 0) return DEFAULT_INPUT_QUEUE_DEPTH;
  return static_cast<std::size_t>(*depth);
}

InputQueue::InputQueue(Sender<std::string> sender, std::string endpoint,
                       std::shared_ptr<InfoMirror> mirror)
    : sender_(std::move(sender)), endpoint_(std::move(endpoint)), mirror_(std::move(mirror)) {}

std::shared_ptr<InputQueue> InputQueue::create(ThreadGroup& threads, WriteFn write,
                                               std::string endpoint,
                                               std::shared_ptr<InfoMirror> mirror,
                                               std::size_t depth) {
  // Depth 0 is replaced here too, so a caller that skips input_queue_depth_from still gets the
  // default bound.
  auto [tx, rx] = make_channel<std::string>(depth == 0 ? DEFAULT_INPUT_QUEUE_DEPTH : depth);
  bool started = threads.start(
      "input-writer",
      [rx = std::make_shared<Receiver<std::string>>(std::move(rx)), write = std::move(write)] {
        while (auto chunk = rx->recv()) write(*chunk);
      });
  if (!started) return nullptr;
  return std::shared_ptr<InputQueue>(
      new InputQueue(std::move(tx), std::move(endpoint), std::move(mirror)));
}

EnqueueResult InputQueue::enqueue(std::string chunk) {
  switch (sender_.try_send(std::move(chunk))) {
    case SendResult::Accepted:
      // exchange returns the old value, so only the call that flips the flag publishes: outcomes
      // Full, Full, Accepted, Accepted mirror true once and false once.
      if (backpressure_.exchange(false)) publish_backpressure(false);
      return EnqueueResult::Accepted;
    case SendResult::Full:
      if (!backpressure_.exchange(true)) publish_backpressure(true);
      return EnqueueResult::Full;
    case SendResult::Closed:
      break;
  }
  return EnqueueResult::Closed;
}

void InputQueue::publish_backpressure(bool on) {
  if (endpoint_.empty() || !mirror_) return;
  mirror_->set_input_backpressure(endpoint_, on);
}

}  // namespace qel::daemon
