// The relay between a terminal's reader and its session: order, a reader held back only by a
// full queue, and nothing pushed after the relay is gone.

#include "qel/daemon/broker/output_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Records what is pushed; a closed gate holds every push until it opens.
class Pushed {
 public:
  explicit Pushed(bool open) : open_(open) {}
  OutputRelay::Push push() {
    return [this](const OutputRelay::Bytes& chunk) {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      chunks_.push_back(*chunk);
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void await_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  int entered_ = 0;
  std::vector<std::string> chunks_;
};

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("chunk " + std::to_string(i));
  return out;
}

// The relay's end waits for its last push: an exit event sent right after it comes behind
// every chunk.
TEST(OutputRelay, ItsEndWaitsUntilEveryChunkHandedOverIsPushedInOrder) {
  ThreadGroup threads;
  Pushed pushed(false);
  const auto sent = numbered(200);
  std::optional<OutputRelay> relay(std::in_place, threads, pushed.push(), 256);
  for (const auto& chunk : sent) relay->hand(bytes(chunk));
  std::thread opener([&] {
    pushed.await_entered(1);
    std::this_thread::sleep_for(5ms);
    pushed.open();
  });
  relay.reset();
  EXPECT_EQ(pushed.chunks(), sent);
  opener.join();
  threads.join_all();
}

// The reader waits once `depth` chunks are queued behind the one being pushed, and goes on as
// soon as the relay takes some: output is held back, never dropped.
TEST(OutputRelay, AFullQueueHoldsTheReaderBackWithoutLosingAChunk) {
  ThreadGroup threads;
  Pushed pushed(false);
  const auto sent = numbered(6);
  std::optional<OutputRelay> relay(std::in_place, threads, pushed.push(), 2);
  relay->hand(bytes(sent[0]));
  pushed.await_entered(1);  // the relay holds chunk 0: the queue is empty
  relay->hand(bytes(sent[1]));
  relay->hand(bytes(sent[2]));  // full now
  std::atomic<int> handed{3};
  std::thread reader([&] {
    for (int i = 3; i < 6; ++i) {
      relay->hand(bytes(sent[i]));
      handed = i + 1;
    }
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handed.load(), 3);
  pushed.open();
  reader.join();
  relay.reset();
  EXPECT_EQ(pushed.chunks(), sent);
  threads.join_all();
}

// The reader's buffers are used again for later chunks: a short chunk after a long one carries
// only its own bytes.
TEST(OutputRelay, AChunkInAReusedBufferCarriesOnlyItsOwnBytes) {
  ThreadGroup threads;
  Pushed pushed(true);
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i)
    sent.push_back(i % 2 == 0 ? std::string(8192 - i, static_cast<char>('a' + i % 26))
                              : std::to_string(i));
  {
    OutputRelay relay(threads, pushed.push(), 4);
    for (const auto& chunk : sent) relay.hand(bytes(chunk));
  }
  EXPECT_EQ(pushed.chunks(), sent);
  threads.join_all();
}

// Without a thread to start, the relay pushes on the reader's own thread.
TEST(OutputRelay, WithoutAThreadItPushesOnTheCallersThread) {
  ThreadGroup threads;
  threads.join_all();  // refuses every start from here on
  std::vector<std::string> got;
  std::thread::id pushed_on;
  {
    OutputRelay relay(threads, [&](const OutputRelay::Bytes& chunk) {
      pushed_on = std::this_thread::get_id();
      got.push_back(*chunk);
    });
    relay.hand(bytes("one"));
    EXPECT_EQ(got, std::vector<std::string>{"one"});  // before hand returned
  }
  EXPECT_EQ(pushed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace qel::daemon
