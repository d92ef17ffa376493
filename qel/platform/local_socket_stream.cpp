#include "qel/platform/local_socket_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

struct LocalStream::Fd {
  OwnedFd fd;
};

namespace {

// Waits until fd is ready for `events` or the deadline passes.
IoStatus wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline,
                    const char* what) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A thread scheduled late still takes what arrived in time: the descriptor is looked at once
    // more, without waiting, before a passed deadline counts.
    pollfd p{fd, events, 0};
    const int timeout = left.count() <= 0        ? 0
                        : left.count() > INT_MAX ? INT_MAX
                                                 : static_cast<int>(left.count());
    const int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno, what)};
    }
    // Errors and hang-ups count as ready: the following call reports them.
    if (n > 0) return {};
    if (timeout == 0) {
      return Err{IoError::make(IoKind::TimedOut, std::string(what) + " timed out")};
    }
  }
}

}  // namespace

LocalStream::LocalStream(int fd) : fd_(std::make_shared<const Fd>(Fd{OwnedFd(fd)})) {}

int LocalStream::native_handle() const {
  return fd_ ? fd_->fd.get() : -1;
}

IoResult<std::size_t> LocalStream::read_some(void* buf, std::size_t len, Deadline deadline) const {
  const int fd = native_handle();
  for (;;) {
    int flags = 0;
    if (deadline) {
      QEL_TRY(wait_ready(fd, POLLIN, *deadline, "local socket read"));
      flags = MSG_DONTWAIT;  // another handle may have taken the bytes poll saw
    }
    const ssize_t n = ::recv(fd, buf, len, flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Err{IoError::from_errno(errno, "local socket read")};
  }
}

IoStatus LocalStream::read_exact(void* buf, std::size_t len, Deadline deadline) const {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    const std::size_t n = QEL_TRY(read_some(p + got, len - got, deadline));
    if (n == 0) {
      return Err{IoError::make(IoKind::UnexpectedEof, "local socket closed after " +
                                                          std::to_string(got) + " of " +
                                                          std::to_string(len) + " bytes")};
    }
    got += n;
  }
  return {};
}

IoStatus LocalStream::write_all(const void* data, std::size_t len, Deadline deadline) const {
  const int fd = native_handle();
  const auto* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    int flags = MSG_NOSIGNAL;
    if (deadline) {
      QEL_TRY(wait_ready(fd, POLLOUT, *deadline, "local socket write"));
      flags |= MSG_DONTWAIT;  // a blocking send of a large buffer could outlive the deadline
    }
    const ssize_t n = ::send(fd, p + sent, len - sent, flags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Err{IoError::make(IoKind::BrokenPipe, "local socket accepted no bytes")};
    if (errno == EINTR) continue;
    if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Err{IoError::from_errno(errno, "local socket write")};
  }
  return {};
}

IoStatus LocalStream::shutdown(ShutdownHow how) const {
  const int mode = how == ShutdownHow::Read    ? SHUT_RD
                   : how == ShutdownHow::Write ? SHUT_WR
                                               : SHUT_RDWR;
  if (::shutdown(native_handle(), mode) != 0 && errno != ENOTCONN) {
    return Err{IoError::from_errno(errno, "local socket shutdown")};
  }
  return {};
}

IoResult<PeerCredentials> LocalStream::peer_credentials() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Err{IoError::from_errno(errno, "local socket peer credentials")};
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace qel::platform
