#pragma once
// A channel between threads: any number of senders, one receiver, bounded or unbounded.
// Sending never waits: a full bounded channel refuses at once. The channel closes for the
// receiver when the last sender is gone (queued items are still received), and for senders
// when the receiver is gone or closes it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel {

enum class SendResult { Accepted, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_closed = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  SendResult try_send(T item) const {
    if (!s_) return SendResult::Closed;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_closed) return SendResult::Closed;
      if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return SendResult::Full;
      s_->items.push_back(std::move(item));
    }
    s_->cv.notify_one();
    return SendResult::Accepted;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_closed = true;
    s_->items.clear();
  }

  // Waits for the next item; none once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(lock);
  }
  // Waits at most `limit`; none on time-out or when closed and empty (see closed()).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(s_->mu);
    return pop(lock);
  }
  // True once every sender is gone and nothing is left to receive.
  bool drained() {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }
  // Refuses every later send; what is queued can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_closed = true;
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qel
