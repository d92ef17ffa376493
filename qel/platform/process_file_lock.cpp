#include "qel/platform/process_file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <utility>

#include "qel/base/mutex.hpp"
#include "qel/platform/file_lock.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {
namespace {

// A holder only tries again when the name was replaced between its open and its lock.
constexpr int kTakeAttempts = 64;

struct HeldFile {
  OwnedFd fd;  // the open file the lock belongs to
  size_t holders = 0;
};

// The locks this process holds. Counting holders under one mutex means a share is either found
// here or its file is closed already: a taker never meets the lock of a holder that is going.
struct HeldFiles {
  Mutex mu;
  std::map<ProcessFileLock::FileId, HeldFile> files GUARDED_BY(mu);
};

HeldFiles& held_files() {
  static HeldFiles files;
  return files;
}

ProcessFileLock::FileId id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

}  // namespace

IoResult<ProcessFileLock> ProcessFileLock::take(const std::filesystem::path& path) {
  HeldFiles& held = held_files();
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    // Not blocking: a FIFO planted at the name would wait for a writer for good.
    OwnedFd fd(::open(path.c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == ELOOP) {
        return Err{
            IoError::make(IoKind::InvalidInput, "lock file " + path.string() + " is a link")};
      }
      return Err{IoError::from_errno(errno, "opening lock file " + path.string())};
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
      return Err{IoError::from_errno(errno, "lock file " + path.string())};
    }
    if (!S_ISREG(opened.st_mode)) {
      return Err{IoError::make(IoKind::InvalidInput,
                               "lock file " + path.string() + " is not a regular file")};
    }
    const FileId id = id_of(opened);
    MutexLock lock(held.mu);
    if (auto found = held.files.find(id); found != held.files.end()) {
      ++found->second.holders;
      return ProcessFileLock(path, id);
    }
    if (!QEL_TRY(try_lock_exclusive(fd.get(), path))) {
      return Err{IoError::make(IoKind::WouldBlock,
                               "lock file " + path.string() + " is held by another process")};
    }
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || id_of(named) != id) continue;
    held.files.emplace(id, HeldFile{std::move(fd), 1});
    return ProcessFileLock(path, id);
  }
  return Err{IoError::make(IoKind::WouldBlock, "lock file " + path.string() + " never held still")};
}

ProcessFileLock::ProcessFileLock(ProcessFileLock&& other) noexcept
    : path_(std::move(other.path_)), id_(other.id_), held_(std::exchange(other.held_, false)) {}

ProcessFileLock& ProcessFileLock::operator=(ProcessFileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    id_ = other.id_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void ProcessFileLock::release() {
  if (!held_) return;
  held_ = false;
  HeldFiles& held = held_files();
  MutexLock lock(held.mu);
  auto found = held.files.find(id_);
  if (found != held.files.end() && --found->second.holders == 0) held.files.erase(found);
}

}  // namespace qel::platform
