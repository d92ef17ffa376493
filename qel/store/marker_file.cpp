#include "qel/store/marker_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qel/platform/lone_regular_file.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::store {
namespace {

// O_NONBLOCK lets a FIFO open without a partner (for writing, ENXIO instead of a wait); what
// opens is then refused unless it is a regular file.
IoResult<platform::OwnedFd> open_marker(const std::filesystem::path& path, mode_t mode, int access,
                                        struct stat& st) {
  const int flags = access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int raw;
  do {
    raw = ::open(path.c_str(), flags, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Err{IoError::from_errno(errno, "touch " + path.string())};
  platform::OwnedFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::from_errno(errno, "stat " + path.string())};
  if (!S_ISREG(st.st_mode))
    return Err{
        IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "touch " + path.string())};
  return fd;
}

}  // namespace

IoStatus touch_marker_file(const std::filesystem::path& path, mode_t mode) {
  // Opened for reading only: making the file needs no write access.
  struct stat st {};
  QEL_TRY(open_marker(path, mode, O_RDONLY, st));
  return {};
}

IoStatus touch_own_marker_file(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  auto fd = QEL_TRY(open_marker(path, mode, O_RDONLY, st));
  QEL_TRY(platform::stat_lone_regular_file(fd.get(), path.string()));
  if (st.st_size != 0)
    return Err{IoError::make(IoKind::InvalidData, path.string() + " is not empty")};
  return {};
}

IoStatus empty_marker_file(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  auto fd = QEL_TRY(open_marker(path, mode, O_WRONLY, st));
  if (st.st_size == 0 || st.st_nlink != 1) return {};
  if (::ftruncate(fd.get(), 0) != 0)
    return Err{IoError::from_errno(errno, "empty " + path.string())};
  return {};
}

}  // namespace qel::store
