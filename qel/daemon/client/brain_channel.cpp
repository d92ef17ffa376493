/*
 * Passes items between two threads by queueing them under a mutex and swapping the whole queue
 * into the taker's private one whenever that runs dry.
 */
#include "qel/daemon/client/brain_channel.hpp"

namespace qel::daemon {

bool BrainChannel::put(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (consumer_closed_) return false;
    items_.push_back(std::move(item));
    wake = consumer_asleep_;
  }
  if (wake) ready_.notify_one();
  return true;
}

void BrainChannel::close_producer() {
  {
    std::lock_guard lock(mu_);
    producer_closed_ = true;
  }
  ready_.notify_all();
}

void BrainChannel::finish(Item last) {
  {
    std::lock_guard lock(mu_);
    if (!consumer_closed_) items_.push_back(std::move(last));
    producer_closed_ = true;
  }
  ready_.notify_all();
}

bool BrainChannel::producer_closed() {
  std::lock_guard lock(mu_);
  return producer_closed_;
}

void BrainChannel::close_consumer() {
  std::lock_guard lock(mu_);
  consumer_closed_ = true;
  items_.clear();
  taken_.clear();
}

BrainChannel::Wait BrainChannel::take(Deadline deadline, std::optional<Item>& out) {
  if (taken_.empty()) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || producer_closed_; };
    // Set under the mutex, which the wait releases only while sleeping, so a put either sees the
    // flag or has queued its item before the condition is tested.
    consumer_asleep_ = true;
    bool woken = true;
    if (!deadline) {
      ready_.wait(lock, ready);
    } else {
      woken = ready_.wait_until(lock, *deadline, ready);
    }
    consumer_asleep_ = false;
    if (!woken) return Wait::TimedOut;
    if (items_.empty()) return Wait::Closed;
    // taken_ is empty here, so the swap also leaves items_ empty for the producer.
    taken_.swap(items_);
  }
  out.emplace(std::move(taken_.front()));
  taken_.pop_front();
  return Wait::Item;
}

}  // namespace qel::daemon
