#include "qel/daemon/broker/output_relay.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace qel::daemon {
namespace {

constexpr std::size_t kRelayBatch = 64;

}  // namespace

OutputRelay::OutputRelay(ThreadGroup& threads, Push push, std::size_t depth)
    : push_(std::move(push)), drained_(std::make_shared<Drained>()) {
  auto [tx, rx] = make_channel<Bytes>(depth);
  auto chunks = std::make_shared<Receiver<Bytes>>(std::move(rx));
  threaded_ = threads.start("output-relay", [push = push_, chunks, drained = drained_] {
    std::vector<Bytes> batch;
    while (chunks->recv_batch(batch, kRelayBatch, std::chrono::microseconds{0}))
      for (const auto& chunk : batch) push(chunk);
    {
      MutexLock lock(drained->mu);
      drained->done = true;
    }
    drained->cv.notify_all();
  });
  if (threaded_) to_thread_ = std::move(tx);
}

OutputRelay::~OutputRelay() {
  if (!threaded_) return;
  to_thread_ = Sender<Bytes>();  // the thread pushes what is queued, then ends
  MutexLock lock(drained_->mu);
  drained_->cv.wait(lock.native(), [&]() REQUIRES(drained_->mu) { return drained_->done; });
}

void OutputRelay::hand(std::span<const uint8_t> chunk) {
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(chunk.data()),
                                                   chunk.size());
  if (!threaded_) {
    push_(bytes);
    return;
  }
  // Refused only once the receiver is gone, which happens after the last sender is.
  (void)to_thread_.send_waiting(std::move(bytes));
}

}  // namespace qel::daemon
