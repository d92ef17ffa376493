#include "qel/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qel::platform {
namespace {

IoResult<OwnedFd> open_lock_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{IoError::from_errno(errno, "open lock file " + path.string())};
  return OwnedFd(fd);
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

IoResult<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  OwnedFd fd = QEL_TRY(open_lock_file(path));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Err{IoError::from_errno(errno, "lock " + path.string())};
  }
  return std::optional<FileLock>(FileLock(path, std::move(fd)));
}

}  // namespace qel::platform
