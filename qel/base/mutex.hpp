#pragma once
// A std::mutex whose lock functions the thread-safety analysis knows, and the scoped lock that
// goes with it. libstdc++ leaves std::mutex and std::lock_guard unmarked, so state guarded by a
// plain std::mutex could not be checked.

#include <condition_variable>
#include <mutex>

#include "qel/base/thread_annotations.hpp"

namespace qel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The std::mutex itself, for what needs one (a std::unique_lock for a condition variable is
  // taken through MutexLock::native()). Locking it directly hides the lock from the analysis.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let go of it and take it back inside the
// scope; the analysis follows both.
//
// Waiting on a std::condition_variable goes through native(): the wait lets go of the mutex and
// has it back on return, so to the analysis the mutex stays held, which is what the code after
// the wait sees. A predicate passed to the wait runs with the mutex held but is a function of its
// own to the analysis; it says so with REQUIRES:
//
//   MutexLock lock(mu_);
//   cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return ready_; });
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qel
