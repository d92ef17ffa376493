#include "qel/store/marker_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "qel/platform/owned_fd.hpp"

namespace qel::store {

IoStatus touch_marker_file(const std::filesystem::path& path, mode_t mode) {
  // Opened for reading only: making the file needs no write access, and opening a device or a
  // FIFO for writing is itself an act on it. O_NONBLOCK lets a FIFO open without a partner.
  constexpr int kFlags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int raw;
  do {
    raw = ::open(path.c_str(), kFlags, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Err{IoError::from_errno(errno, "touch " + path.string())};
  const platform::OwnedFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::from_errno(errno, "stat " + path.string())};
  if (!S_ISREG(st.st_mode))
    return Err{
        IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "touch " + path.string())};
  return {};
}

}  // namespace qel::store
