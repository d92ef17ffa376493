#include "qel/platform/local_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "qel/platform/local_socket_address.hpp"
#include "qel/platform/local_socket_path.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

IoResult<LocalListener> listen_local(std::string_view name) {
  return listen_local_in(default_local_socket_dir(), name);
}

IoResult<LocalStream> connect_local(std::string_view name) {
  return connect_local_in(default_local_socket_dir(), name);
}

IoResult<LocalListener> listen_local_in(std::string_view dir, std::string_view name) {
  return LocalListener::bind(dir, name);
}

namespace {

// How often a connect to a listener with a full queue is tried again before the deadline.
constexpr auto kFullQueueRetry = std::chrono::milliseconds(5);

}  // namespace

IoResult<LocalStream> connect_local_bounded(std::string_view dir, std::string_view name,
                                            uid_t owner, Deadline deadline) {
  const LocalSocketAddress address = QEL_TRY(LocalSocketAddress::in(dir, name, owner));
  const std::string& path = address.path();

  OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Err{IoError::from_errno(errno, "creating local socket")};
  for (;;) {
    if (::connect(sock.get(), address.get(), address.size()) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    // A Unix socket reports a full listen queue as EAGAIN instead of waiting.
    if (errno != EAGAIN) {
      return Err{IoError::from_errno(errno, "connecting to local socket " + path)};
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return Err{IoError::make(IoKind::TimedOut, "connecting to local socket " + path +
                                                     " timed out (its queue is full)")};
    }
    std::this_thread::sleep_for(kFullQueueRetry);
  }
  // Reads and writes take their own deadlines; the descriptor itself blocks as usual.
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Err{IoError::from_errno(errno, "local socket " + path)};
  }
  return LocalStream(sock.release());
}

IoResult<LocalStream> connect_local_in(std::string_view dir, std::string_view name) {
  // A socket in a directory someone else controls could be anyone's.
  const LocalSocketAddress address = QEL_TRY(LocalSocketAddress::in(dir, name, ::geteuid()));

  OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return Err{IoError::from_errno(errno, "creating local socket")};
  for (;;) {
    if (::connect(sock.get(), address.get(), address.size()) == 0) break;
    // A connect interrupted by a signal completes in the background; wait for it by
    // connecting again, which reports EISCONN once it is done.
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    return Err{IoError::from_errno(errno, "connecting to local socket " + address.path())};
  }
  return LocalStream(sock.release());
}

}  // namespace qel::platform
