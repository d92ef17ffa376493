#pragma once
// A mutex that can be waited for until a deadline, built from a plain mutex and a condition
// variable. std::timed_mutex's try_lock_until is invisible to ThreadSanitizer (it reports
// unlocks of a mutex it never saw locked); this form it checks like any other lock.

#include <chrono>
#include <condition_variable>

#include "qel/base/mutex.hpp"

namespace qel {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    MutexLock lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // False when the deadline passes before the mutex is free.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    MutexLock lock(mu_);
    if (!cv_.wait_until(lock.native(), deadline, [&]() REQUIRES(mu_) { return !held_; }))
      return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      MutexLock lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace qel
