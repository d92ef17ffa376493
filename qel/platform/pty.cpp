#include "qel/platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qel/base/wait_ready.hpp"
#include "qel/base/write_all.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

IoResult<int> dup_cloexec(int fd, const char* what) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Err{IoError::from_errno(errno, what)};
  return copy;
}

}  // namespace

// The four handle types share one shape: sole owner of one descriptor.
#define QEL_PTY_FD_OWNER(Type)                                             \
  Type::Type(Type&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {} \
  Type& Type::operator=(Type&& other) noexcept {                           \
    if (this != &other) {                                                  \
      close_fd(fd_);                                                       \
      fd_ = std::exchange(other.fd_, -1);                                  \
    }                                                                      \
    return *this;                                                          \
  }                                                                        \
  Type::~Type() {                                                          \
    close_fd(fd_);                                                         \
  }

QEL_PTY_FD_OWNER(PtyReader)
QEL_PTY_FD_OWNER(PtyWriter)
QEL_PTY_FD_OWNER(PtyMaster)
QEL_PTY_FD_OWNER(PtySlave)
#undef QEL_PTY_FD_OWNER

IoResult<std::size_t> PtyReader::read(void* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Linux reports a terminal whose slave side is closed everywhere as EIO, after the
    // output still buffered has been read: that is the end of output, not a fault.
    if (errno == EIO) return std::size_t{0};
    if (errno == EAGAIN) {
      // The wait also ends once no one holds the program side: the kernel reports POLLHUP on
      // the master then, and the next read says EIO.
      QEL_TRY(wait_ready(fd_, POLLIN, std::nullopt, "waiting for pty output"));
      continue;
    }
    return Err{IoError::from_errno(errno, "reading pty output")};
  }
}

IoStatus PtyWriter::write_all(const void* data, std::size_t len) {
  // When the terminal is full a blocking write would wait on, even after the program and every
  // holder of its side are gone (the kernel does not always wake it then); the wait in poll
  // also ends at the hang-up.
  return write_all_polling(fd_, {static_cast<const char*>(data), len}, std::nullopt,
                           "writing pty input");
}

IoStatus PtyMaster::resize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  // The kernel sends SIGWINCH to the terminal's foreground process group itself.
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) {
    return Err{IoError::from_errno(errno, "resizing pty")};
  }
  return {};
}

IoResult<PtySize> PtyMaster::size() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) {
    return Err{IoError::from_errno(errno, "reading pty size")};
  }
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

IoResult<PtyReader> PtyMaster::clone_reader() const {
  return PtyReader(QEL_TRY(dup_cloexec(fd_, "cloning pty reader")));
}

IoResult<PtyWriter> PtyMaster::clone_writer() const {
  return PtyWriter(QEL_TRY(dup_cloexec(fd_, "cloning pty writer")));
}

IoResult<PtyPair> open_pty(PtySize size) {
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return Err{IoError::from_errno(errno, "posix_openpt")};
  // Reads and writes on the master never block in the kernel: they wait in poll, which a
  // hang-up of the program side always ends (see PtyWriter::write_all).
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Err{IoError::from_errno(errno, "posix_openpt")};
  if (::grantpt(master.get()) != 0) return Err{IoError::from_errno(errno, "grantpt")};
  if (::unlockpt(master.get()) != 0) return Err{IoError::from_errno(errno, "unlockpt")};
  char name[128];
  if (const int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return Err{IoError::from_errno(err, "ptsname")};
  }
  OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return Err{IoError::from_errno(errno, std::string("opening ") + name)};

  PtyPair pair{PtyMaster(master.release()), PtySlave(slave.release())};
  QEL_TRY(pair.master.resize(size));
  return pair;
}

}  // namespace qel::platform
