/*
 * Opens a path, checks what it got and copies the bytes into a string under a limit.
 * read_whole_file calls read_regular_file with the default bound; that opens through
 * open_regular_file, gives the descriptor to CloseAtEnd and runs the loop in read_opened_file.
 * Type and size come from fstat on the descriptor already held, so renaming the path afterwards
 * cannot swap in a different file.
 */
#include "qel/base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qel {
namespace {

constexpr uint64_t kReserveCap = 1 << 20;

// Closes the descriptor it holds when the read ends, however it ends.
class CloseAtEnd {
 public:
  explicit CloseAtEnd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, by which time another thread might have been given
  // it.
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;
  ~CloseAtEnd() { ::close(fd_); }

 private:
  int fd_;
};

IoError too_large(const std::filesystem::path& path, uint64_t max_bytes) {
  return IoError{IoKind::InvalidData, EFBIG,
                 "read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes"};
}

}  // namespace

IoResult<OpenedFile> open_regular_file(const std::filesystem::path& path, FileLinks links) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused below.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{IoError::from_errno(errno, "open " + path.string())};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int err = errno;
    ::close(fd);
    return Err{IoError::from_errno(err, "stat " + path.string())};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err{IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read " + path.string())};
  }
  return OpenedFile{fd, static_cast<uint64_t>(st.st_size)};
}

IoResult<std::string> read_opened_file(const OpenedFile& file, const std::filesystem::path& path,
                                       uint64_t max_bytes) {
  if (file.size > max_bytes) return Err{too_large(path, max_bytes)};
  std::string out;
  // The size is what the file says of itself; it only sizes the first allocation.
  out.reserve(static_cast<size_t>(std::min<uint64_t>({file.size, max_bytes, kReserveCap})));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n > 0) {
      // out never holds more than max_bytes, so the subtraction cannot wrap. With a limit of 10
      // and 8 bytes held, a read of 2 is kept and a read of 3 is refused.
      if (static_cast<uint64_t>(n) > max_bytes - out.size()) return Err{too_large(path, max_bytes)};
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return Err{IoError::from_errno(errno, "read " + path.string())};
    }
  }
}

IoResult<std::string> read_regular_file(const std::filesystem::path& path, FileReadBound bound) {
  // A failed open returns here, before closer exists; open_regular_file has by then closed any
  // descriptor it refused.
  const OpenedFile file = QEL_TRY(open_regular_file(path, bound.links));
  CloseAtEnd closer(file.fd);
  return read_opened_file(file, path, bound.max_bytes);
}

IoResult<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_regular_file(path, FileReadBound{});
}

}  // namespace qel
