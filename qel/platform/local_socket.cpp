#include "qel/platform/local_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "qel/platform/local_socket_dir.hpp"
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

IoResult<LocalStream> connect_local_in(std::string_view dir, std::string_view name) {
  const std::string path = QEL_TRY(local_socket_path(dir, name));
  // A socket in a directory someone else controls could be anyone's.
  QEL_TRY(check_local_socket_dir(std::string(dir)));

  OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return Err{IoError::from_errno(errno, "creating local socket")};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    // A connect interrupted by a signal completes in the background; wait for it by
    // connecting again, which reports EISCONN once it is done.
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    return Err{IoError::from_errno(errno, "connecting to local socket " + path)};
  }
  return LocalStream(sock.release());
}

}  // namespace qel::platform
