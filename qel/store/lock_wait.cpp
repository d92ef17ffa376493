/*
 * Repeats a non-blocking lock attempt until it succeeds, fails or runs out of time. Both public
 * functions hand poll_lock a callback with three results: true for taken, false for try again, an
 * error to stop at once. When the time runs out, they turn the final false into a TimedOut error
 * that names the path.
 */
#include "qel/store/lock_wait.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qel::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kFirstPause{1};
constexpr milliseconds kLongestPause{50};

IoError still_locked(const std::filesystem::path& path) {
  return IoError::make(IoKind::TimedOut, path.string() + " stayed locked by another writer");
}

// Calls `try_lock` (true: taken) until it takes the lock or `wait` has passed.
IoResult<bool> poll_lock(milliseconds wait, const std::function<IoResult<bool>()>& try_lock) {
  const auto deadline = steady_clock::now() + wait;
  milliseconds pause = kFirstPause;
  for (;;) {
    if (QEL_TRY(try_lock())) return true;
    const auto now = steady_clock::now();
    // Checked after the attempt, so a wait of 0 still tries once, and the last sleep, cut to the
    // time left, is followed by a final try.
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    // Full pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

IoStatus lock_within(int fd, const std::filesystem::path& path, milliseconds wait) {
  const bool taken = QEL_TRY(poll_lock(wait, [&]() -> IoResult<bool> {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      // EINTR retries at once without a pause; other errors end the wait early.
      if (errno != EINTR) return Err{IoError::from_errno(errno, "lock " + path.string())};
    }
    return true;
  }));
  if (!taken) return Err{still_locked(path)};
  return {};
}

IoResult<platform::FileLock> acquire_lock_within(const std::filesystem::path& path,
                                                 milliseconds wait) {
  // Declared outside the callback so that the lock outlives the attempt that took it.
  std::optional<platform::FileLock> held;
  const bool taken = QEL_TRY(poll_lock(wait, [&]() -> IoResult<bool> {
    held = QEL_TRY(platform::FileLock::try_acquire(path));
    return held.has_value();
  }));
  if (!taken) return Err{still_locked(path)};
  return std::move(*held);
}

}  // namespace qel::store
