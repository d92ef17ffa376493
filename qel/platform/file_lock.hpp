#pragma once
// An exclusive lock on a whole file, held for as long as the FileLock lives.
//
// Built on flock(2), not fcntl(2): flock locks belong to the open file description, so two
// threads of one process that each acquire a FileLock exclude each other, as do two processes.
// The lock file is opened or created (mode 0600) and never truncated; it stays in place after
// release, so concurrent lockers always meet on the same inode.

#include <filesystem>
#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

// Takes the exclusive flock of the open file `fd` (the file at `path`, for the error) without
// waiting: false when another open file of it holds the lock.
IoResult<bool> try_lock_exclusive(int fd, const std::filesystem::path& path);

class FileLock {
 public:
  // Waits as long as it takes. Fails when the file cannot be opened or created (for example a
  // missing directory, NotFound) or the lock cannot be taken.
  static IoResult<FileLock> acquire(const std::filesystem::path& path);

  // Takes the lock only when nobody holds it: none when it is held elsewhere.
  static IoResult<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

  // Releases early; the destructor releases otherwise.
  void release() { fd_.reset(); }
  bool held() const { return fd_.valid(); }

 private:
  FileLock(std::filesystem::path path, OwnedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  OwnedFd fd_;
};

}  // namespace qel::platform
