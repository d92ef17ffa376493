#pragma once
// A channel between threads: any number of senders, one receiver, bounded or unbounded: the one
// thread queue of the project. A try_send never waits: a full bounded channel refuses at once;
// send_waiting waits for room instead, for a sender that must slow down to its receiver. The
// channel closes for the receiver when the last sender is gone (queued items are still
// received), and for senders when the receiver is gone or closes it.
//
// An unbounded channel hands the receiver everything queued at once, which it then takes
// without the lock, and a sender signals only a receiver that is asleep: a busy stream of items
// costs neither a lock hand-over nor a wake-up call per item.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qel {

enum class SendResult { Accepted, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;    // the receiver waits here for items
  std::condition_variable room;  // senders wait here for room in a bounded channel
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_closed = false;
  bool receiver_asleep = false;
  std::size_t wake_at = 0;  // while the receiver lingers: the queue length that ends it (0: none)
  std::size_t senders_waiting = 0;  // asleep on `room`

  // Under mu, once an item was queued: whether to wake the receiver. It is woken once per
  // wait, so a burst sent while it is being scheduled costs one wake-up call, not one per item.
  bool take_wake() {
    if (receiver_asleep) {
      receiver_asleep = false;
      return true;
    }
    if (wake_at != 0 && items.size() >= wake_at) {
      wake_at = 0;
      return true;
    }
    return false;
  }

  // Under mu, once an item has left a bounded channel or the receiver has gone.
  void make_room() {
    if (senders_waiting > 0) room.notify_all();
  }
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
    bool wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_closed) return SendResult::Closed;
      if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return SendResult::Full;
      s_->items.push_back(std::move(item));
      wake = s_->take_wake();
    }
    if (wake) s_->cv.notify_one();
    return SendResult::Accepted;
  }
  // Waits while a bounded channel is full; Closed when the receiver is gone or closes it, before
  // or during the wait.
  SendResult send_waiting(T item) const {
    if (!s_) return SendResult::Closed;
    bool wake;
    {
      std::unique_lock lock(s_->mu);
      auto room = [&] {
        return s_->receiver_closed || s_->capacity == 0 || s_->items.size() < s_->capacity;
      };
      if (!room()) {
        ++s_->senders_waiting;
        s_->room.wait(lock, room);
        --s_->senders_waiting;
      }
      if (s_->receiver_closed) return SendResult::Closed;
      s_->items.push_back(std::move(item));
      wake = s_->take_wake();
    }
    if (wake) s_->cv.notify_one();
    return SendResult::Accepted;
  }
  // Sends the item and lets go of this sender in one step: when it was the last sender, a
  // receiver that takes the item already finds every sender gone.
  SendResult send_last(T item) {
    if (!s_) return SendResult::Closed;
    SendResult result = SendResult::Accepted;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_closed)
        result = SendResult::Closed;
      else if (s_->capacity != 0 && s_->items.size() >= s_->capacity)
        result = SendResult::Full;
      else
        s_->items.push_back(std::move(item));
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
    return result;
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

enum class RecvStatus { Item, TimedOut, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    s_ = std::move(o.s_);
    taken_ = std::move(o.taken_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_closed = true;
    s_->items.clear();
    s_->make_room();
  }

  // Waits for the next item; none once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::optional<T> out;
    (void)wait_until(std::nullopt, out);
    return out;
  }
  // Waits at most `limit`; none on time-out or when closed and empty (see drained()).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    std::optional<T> out;
    (void)wait_until(std::chrono::steady_clock::now() + limit, out);
    return out;
  }
  // Waits until `deadline` (none: for ever); an item already queued is taken even when the
  // deadline has passed.
  RecvStatus recv_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::optional<T>& out) {
    return wait_until(deadline, out);
  }
  // Takes up to `max` items into `out` (emptied first), waiting for the first as recv() does;
  // false once every sender is gone and nothing is left. When nothing is queued it first
  // lingers up to `linger` without asking senders to wake it, so a receiver called again right
  // after handling a batch takes a busy stream in batches, one wake-up each instead of one per
  // item, while one that has been idle longer than that is woken by the next item at once.
  // With `wake_at`, a queue that has grown to that many items ends the linger at once: a stream
  // faster than the linger is taken in batches of about that size, and the receiver does not
  // sit out the rest of its linger while its own consumer waits.
  bool recv_batch(std::vector<T>& out, std::size_t max, std::chrono::microseconds linger,
                  std::size_t wake_at = 0) {
    out.clear();
    take_local_into(out, max);
    if (out.size() >= max) return true;
    std::unique_lock lock(s_->mu);
    if (out.empty()) {
      auto ready = [&] { return !s_->items.empty() || s_->senders == 0; };
      if (!ready() && linger.count() > 0) {
        if (s_->capacity != 0) wake_at = std::min(wake_at, s_->capacity);
        s_->wake_at = wake_at;
        s_->cv.wait_for(lock, linger, [&] {
          return s_->senders == 0 || (wake_at != 0 && s_->items.size() >= wake_at);
        });
        s_->wake_at = 0;
      }
      if (!ready()) {
        s_->receiver_asleep = true;
        s_->cv.wait(lock, ready);
        s_->receiver_asleep = false;
      }
    }
    if (s_->capacity == 0) {
      taken_.swap(s_->items);  // ours was emptied above, or out would be full
      lock.unlock();
      take_local_into(out, max);
    } else {
      while (!s_->items.empty() && out.size() < max) {
        out.push_back(std::move(s_->items.front()));
        s_->items.pop_front();
      }
      s_->make_room();
    }
    return !out.empty();
  }
  std::optional<T> try_recv() {
    if (!taken_.empty()) return take_local();
    std::unique_lock lock(s_->mu);
    return take_shared(lock);
  }
  // True once every sender is gone (items may still be queued).
  bool senders_gone() {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }
  // True once every sender is gone and nothing is left to receive.
  bool drained() {
    if (!taken_.empty()) return false;
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }
  // Refuses every later send; what is queued can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_closed = true;
    s_->make_room();
  }

 private:
  RecvStatus wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::optional<T>& out) {
    if (!taken_.empty()) {
      out = take_local();
      return RecvStatus::Item;
    }
    std::unique_lock lock(s_->mu);
    auto ready = [&] { return !s_->items.empty() || s_->senders == 0; };
    s_->receiver_asleep = true;
    bool woken = true;
    if (deadline)
      woken = s_->cv.wait_until(lock, *deadline, ready);
    else
      s_->cv.wait(lock, ready);
    s_->receiver_asleep = false;
    out = take_shared(lock);
    if (out) return RecvStatus::Item;
    return woken ? RecvStatus::Closed : RecvStatus::TimedOut;
  }
  // Under the lock: one item of a bounded channel (what is queued counts against its
  // capacity), or everything an unbounded one holds.
  std::optional<T> take_shared(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    if (s_->capacity == 0) {
      taken_.swap(s_->items);
      return take_local();
    }
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->make_room();
    return item;
  }
  void take_local_into(std::vector<T>& out, std::size_t max) {
    while (!taken_.empty() && out.size() < max) {
      out.push_back(std::move(taken_.front()));
      taken_.pop_front();
    }
  }
  std::optional<T> take_local() {
    T item = std::move(taken_.front());
    taken_.pop_front();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
  std::deque<T> taken_;  // the receiver's own, taken from an unbounded channel at once
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qel
