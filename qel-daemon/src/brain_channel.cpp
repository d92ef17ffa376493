/*
 * Passes items from producers to a blocking consumer through a mutex-guarded queue that either
 * side can close: a closed consumer refuses new items, while a closed producer still lets queued
 * ones drain.
 */
#include "qel/daemon/brain_channel.hpp"

namespace qel::daemon {

bool BrainChannel::put(Item item) {
  {
    std::lock_guard lock(mu_);
    if (consumer_closed_) return false;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

void BrainChannel::close_producer() {
  {
    std::lock_guard lock(mu_);
    producer_closed_ = true;
  }
  ready_.notify_all();
}

void BrainChannel::close_consumer() {
  std::lock_guard lock(mu_);
  consumer_closed_ = true;
  items_.clear();
}

BrainChannel::Wait BrainChannel::take(Deadline deadline, std::optional<Item>& out) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || producer_closed_; };
  if (!deadline) {
    ready_.wait(lock, ready);
  } else if (!ready_.wait_until(lock, *deadline, ready)) {
    return Wait::TimedOut;
  }
  // The wait ended with nothing queued, so the producer side has closed.
  if (items_.empty()) return Wait::Closed;
  out.emplace(std::move(items_.front()));
  items_.pop_front();
  return Wait::Item;
}

}  // namespace qel::daemon
