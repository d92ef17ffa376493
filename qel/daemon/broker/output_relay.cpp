#include "qel/daemon/broker/output_relay.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::daemon {
namespace {

constexpr std::size_t kRelayBatch = 64;
// While the program prints fast (several chunks at once, or one right after the last batch),
// the relay lets chunks gather before it asks the reader to wake it: a burst costs the reader
// one wake-up call per batch instead of one per read, and the reader is what keeps the
// program's writes flowing, so each call it is spared counts (at 32 a batch, not 8, the
// controller's output went 5-8% faster with 8 viewers). The batch is a quarter of the queue's
// depth, so the reader is not held back meanwhile; output after a pause goes on at once, and
// a burst's chunk waits here at most the linger.
constexpr std::size_t kRelayWakeBatch = 32;
constexpr std::chrono::microseconds kRelayLinger{1000};
constexpr std::chrono::microseconds kRelayBusyGap{20};

}  // namespace

OutputRelay::OutputRelay(ThreadGroup& threads, Push push, std::size_t depth)
    : push_(std::move(push)),
      drained_(std::make_shared<Drained>()),
      spares_(std::make_shared<Spares>()) {
  auto [tx, rx] = make_channel<std::string>(depth);
  auto chunks = std::make_shared<Receiver<std::string>>(std::move(rx));
  threaded_ =
      threads.start("output-relay", [push = push_, chunks, drained = drained_, spares = spares_] {
        using Clock = std::chrono::steady_clock;
        std::vector<std::string> batch;
        std::chrono::microseconds linger{0};
        for (;;) {
          const auto asked = Clock::now();
          if (!chunks->recv_batch(batch, kRelayBatch, linger, kRelayWakeBatch)) break;
          const bool busy = batch.size() > 1 || Clock::now() - asked < kRelayBusyGap;
          for (const auto& chunk : batch) push(std::make_shared<const std::string>(chunk));
          {
            MutexLock lock(spares->mu);
            for (auto& buffer : batch) {
              if (spares->buffers.size() >= kOutputRelaySpareBuffers) break;
              spares->buffers.push_back(std::move(buffer));
            }
          }
          linger = busy ? kRelayLinger : std::chrono::microseconds{0};
        }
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
  to_thread_ = Sender<std::string>();  // the thread pushes what is queued, then ends
  MutexLock lock(drained_->mu);
  drained_->cv.wait(lock.native(), [&]() REQUIRES(drained_->mu) { return drained_->done; });
}

void OutputRelay::hand(std::span<const uint8_t> chunk) {
  const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (!threaded_) {
    push_(std::make_shared<const std::string>(text));
    return;
  }
  std::string buffer;
  {
    MutexLock lock(spares_->mu);
    if (!spares_->buffers.empty()) {
      buffer = std::move(spares_->buffers.back());
      spares_->buffers.pop_back();
    }
  }
  buffer.assign(text);  // within the capacity a spare buffer already has
  // Refused only once the receiver is gone, which happens after the last sender is.
  (void)to_thread_.send_waiting(std::move(buffer));
}

}  // namespace qel::daemon
