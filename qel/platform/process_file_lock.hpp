#pragma once
// An exclusive lock on a file held by this process as a whole: while any holder in the process
// lives, every other process is refused the file, and holders in this process share the one
// lock. For what there is one of per machine (the daemon of a data home) where one program runs
// several parts of it side by side.
//
// flock, not fcntl: the lock belongs to the one open file that all holders here share, so no
// holder letting go ends another's hold, and a process that dies (by SIGKILL too) lets go at
// once. The lock file is never removed, so lockers always meet on the same file; one that finds
// the name replaced between its open and its lock takes the lock of the file now there.

#include <sys/types.h>

#include <filesystem>

#include "qel/base/io_error.hpp"

namespace qel::platform {

class ProcessFileLock {
 public:
  // Takes the lock at `path` (the file created 0600 when missing) without waiting, or shares
  // the one this process holds there. WouldBlock when another process holds it; InvalidInput
  // when the name is a link or not a regular file.
  static IoResult<ProcessFileLock> take(const std::filesystem::path& path);

  ProcessFileLock(ProcessFileLock&& other) noexcept;
  ProcessFileLock& operator=(ProcessFileLock&& other) noexcept;
  ProcessFileLock(const ProcessFileLock&) = delete;
  ProcessFileLock& operator=(const ProcessFileLock&) = delete;
  ~ProcessFileLock() { release(); }

  // Lets go of this share; the lock ends with the process's last one.
  void release();
  bool held() const { return held_; }
  const std::filesystem::path& path() const { return path_; }

  // The file's identity, which holders of one process meet on.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const FileId&) const = default;
  };

 private:
  ProcessFileLock(std::filesystem::path path, FileId id)
      : path_(std::move(path)), id_(id), held_(true) {}

  std::filesystem::path path_;
  FileId id_;
  bool held_ = false;
};

}  // namespace qel::platform
