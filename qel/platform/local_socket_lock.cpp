#include "qel/platform/local_socket_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qel/platform/file_lock.hpp"

namespace qel::platform {
namespace {

// A taker only tries again when a holder removed the file between its open and its lock; that
// cannot go on for long unless listeners of the name start and stop without pause.
constexpr int kTakeAttempts = 64;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

IoResult<LocalSocketLock> LocalSocketLock::take(const LocalSocketAddress& address) {
  const std::string name = address.name() + ".lock";
  const std::string path = address.path() + ".lock";
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    OwnedFd fd(::openat(address.dir_fd(), name.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return Err{IoError::from_errno(errno, "opening listener lock " + path)};
    if (!QEL_TRY(try_lock_exclusive(fd.get(), path))) {
      return Err{IoError::make(IoKind::AddrInUse,
                               "a listener is already running on local socket " + address.path())};
    }
    // The holder before us may have removed the file after our open: then we hold a lock
    // nobody else will ever look at, and must take the one now at the name.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) {
      return Err{IoError::from_errno(errno, "locking " + path)};
    }
    if (::fstatat(address.dir_fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named)) {
      return LocalSocketLock(std::move(fd), path);
    }
  }
  return Err{IoError::make(IoKind::AddrInUse,
                           "the lock of local socket " + address.path() + " never held still")};
}

LocalSocketLock& LocalSocketLock::operator=(LocalSocketLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void LocalSocketLock::release() {
  if (!fd_) return;
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      same_file(held, named)) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

}  // namespace qel::platform
