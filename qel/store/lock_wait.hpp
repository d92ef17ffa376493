#pragma once
// Waiting for a lock that another writer holds, for a bounded time. The locks of the data home
// (a session's ".info.lock", the temporary of an atomic write) are held for the moment a write
// takes; a process that keeps one for good (a stuck tool, a child that inherited it) must fail
// the writers that queue behind it, with the file named, instead of stalling them and whatever
// they hold meanwhile.

#include <chrono>
#include <filesystem>

#include "qel/base/io_error.hpp"
#include "qel/platform/file_lock.hpp"

namespace qel::store {

// Far beyond any write of a small file, even on a slow disk.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// Takes an exclusive flock on `fd` (the file at `path`), retrying with growing pauses while
// another open file holds it. When `wait` has passed: TimedOut, "<path> stayed locked by
// another writer". A wait of 0 tries once.
IoStatus lock_within(int fd, const std::filesystem::path& path, std::chrono::milliseconds wait);

// The lock file at `path` (opened or created as FileLock does), taken within `wait` as above.
IoResult<platform::FileLock> acquire_lock_within(const std::filesystem::path& path,
                                                 std::chrono::milliseconds wait);

}  // namespace qel::store
