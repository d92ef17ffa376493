/*
 * Appends delivered events under one mutex and wakes the waiters, so a test thread can block until
 * the history so far satisfies its predicate.
 */
#pragma once
// A subscriber that keeps every event it is given, for tests to wait on.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "qel/net/host/net_events.hpp"

namespace qel::net::testing {

class RecordingSubscriber : public NetSubscriber {
 public:
  void deliver(const NetHostEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<NetHostEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The predicate runs with mu_ held, so it must not call events() or deliver() on this object.
  // The result is the predicate's own, false if it still fails at the deadline.
  bool wait_until(const std::function<bool(const std::vector<NetHostEvent>&)>& pred,
                  std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return pred(events_); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NetHostEvent> events_;
};

}  // namespace qel::net::testing
