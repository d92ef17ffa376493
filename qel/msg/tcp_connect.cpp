/*
 * Opens a TCP connection without blocking in connect: the socket is non-blocking from the start,
 * and poll does the waiting up to a deadline. On an error return the owning descriptor closes the
 * socket.
 */
#include "qel/msg/tcp_connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qel::msg {

IoResult<platform::OwnedFd> tcp_connect(const AgentAddress& address,
                                        std::chrono::milliseconds timeout) {
  platform::OwnedFd fd(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Err{IoError::from_errno(errno, "socket")};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0) {
    return fd;
  }
  if (errno != EINPROGRESS) return Err{IoError::from_errno(errno, "connect")};
  // Fixed once, so that interrupted polls do not extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whole milliseconds are counted, so a rest below 1 ms is already a timeout.
    if (left.count() <= 0) return Err{IoError::make(IoKind::TimedOut, "connect timed out")};
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Err{IoError::from_errno(errno, "connect")};
    // Back to the top, where the remaining time decides on TimedOut.
    if (ready == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Err{IoError::from_errno(err, "connect")};
    return fd;
  }
}

}  // namespace qel::msg
