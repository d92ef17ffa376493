#include "qel/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace qel::platform {
namespace {

// Lock files lie in directories others could plant a FIFO in: opening one for writing would
// wait for a reader for good (O_NONBLOCK makes that ENXIO), and locking anything but a regular
// file is no lock the other lockers meet.
IoResult<OwnedFd> open_lock_file(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Err{IoError::from_errno(errno, "open lock file " + path.string())};
  OwnedFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Err{IoError::from_errno(errno, "stat lock file " + path.string())};
  if (!S_ISREG(st.st_mode))
    return Err{IoError::from_errno(EINVAL, "open lock file " + path.string())};
  return fd;
}

}  // namespace

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  OwnedFd fd = QEL_TRY(open_lock_file(path));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err{IoError::from_errno(errno, "lock " + path.string())};
  return FileLock(path, std::move(fd));
}

IoResult<bool> try_lock_exclusive(int fd, const std::filesystem::path& path) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Err{IoError::from_errno(errno, "lock " + path.string())};
}

IoResult<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  OwnedFd fd = QEL_TRY(open_lock_file(path));
  if (!QEL_TRY(try_lock_exclusive(fd.get(), path))) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(path, std::move(fd)));
}

}  // namespace qel::platform
