#pragma once
// A mutex that can be waited for until a deadline, built from a plain mutex and a condition
// variable. std::timed_mutex's try_lock_until is invisible to ThreadSanitizer (it reports
// unlocks of a mutex it never saw locked); this form it checks like any other lock.

#include <chrono>
#include <condition_variable>

#include "qel/base/mutex.hpp"

namespace qel {

class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() ACQUIRE() {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !held_; });
    held_ = true;
  }

  bool try_lock() TRY_ACQUIRE(true) {
    MutexLock lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // False when the deadline passes before the mutex is free.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    MutexLock lock(mu_);
    if (!cv_.wait_until(lock.native(), deadline, [&]() REQUIRES(mu_) { return !held_; }))
      return false;
    held_ = true;
    return true;
  }

  void unlock() RELEASE() {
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

// Holds a TimedMutex its owner has already taken (with try_lock_until, say) until the end of
// the scope.
class SCOPED_CAPABILITY TimedMutexHold {
 public:
  TimedMutexHold(TimedMutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~TimedMutexHold() RELEASE() { mu_.unlock(); }
  TimedMutexHold(const TimedMutexHold&) = delete;
  TimedMutexHold& operator=(const TimedMutexHold&) = delete;

 private:
  TimedMutex& mu_;
};

}  // namespace qel
