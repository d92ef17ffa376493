#include "qel/platform/local_socket_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "qel/base/wait_ready.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

struct LocalStream::Fd {
  OwnedFd fd;
};

LocalStream::LocalStream(int fd) : fd_(std::make_shared<const Fd>(Fd{OwnedFd(fd)})) {}

int LocalStream::native_handle() const {
  return fd_ ? fd_->fd.get() : -1;
}

IoResult<std::size_t> LocalStream::read_some(void* buf, std::size_t len, Deadline deadline) const {
  const int fd = native_handle();
  // The bytes already there are taken first; when there are none the wait is in poll, never in
  // recv: a reader asleep in recv is woken each time the peer takes bytes this side sent (the
  // socket has one wait queue for both directions), poll only for what it asked.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QEL_TRY(wait_ready(fd, POLLIN, deadline, "local socket read"));
      continue;  // another handle may have taken the bytes poll saw
    }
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
  const std::string_view whole(static_cast<const char*>(data), len);
  return write_all(std::span<const std::string_view>(&whole, 1), deadline);
}

IoStatus LocalStream::write_all(std::span<const std::string_view> parts, Deadline deadline) const {
  const int fd = native_handle();
  // A blocking send of a large buffer could outlive the deadline: with one, a send never waits
  // and poll is asked only once the socket is full.
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  std::array<iovec, 64> iov;
  std::size_t first = 0;   // the first part not wholly sent
  std::size_t offset = 0;  // how much of it was
  while (first < parts.size()) {
    std::size_t count = 0;
    for (std::size_t i = first; i < parts.size() && count < iov.size(); ++i) {
      const std::size_t skip = i == first ? offset : 0;
      if (parts[i].size() == skip) continue;
      iov[count++] = {const_cast<char*>(parts[i].data() + skip), parts[i].size() - skip};
    }
    if (count == 0) break;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, flags);
    if (n > 0) {
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t rest = parts[first].size() - offset;
        if (left < rest) {
          offset += left;
          left = 0;
        } else {
          left -= rest;
          ++first;
          offset = 0;
        }
      }
      continue;
    }
    if (n == 0) return Err{IoError::make(IoKind::BrokenPipe, "local socket accepted no bytes")};
    if (errno == EINTR) continue;
    if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QEL_TRY(wait_ready(fd, POLLOUT, deadline, "local socket write"));
      continue;
    }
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
