/*
 * Sends a byte view to a descriptor, shortening the view as bytes are taken. write_while_ready()
 * does the writing for both other functions, and write_all_polling() alternates it with
 * wait_ready(), resuming at the first unsent byte.
 */
#include "qel/base/write_all.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qel/base/wait_ready.hpp"

namespace qel {

int write_while_ready(int fd, std::string_view& bytes, WriteCall call) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = call == WriteCall::Write
                          ? ::write(fd, bytes.data(), bytes.size())
                          : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    // Both names for a full descriptor become EAGAIN, the one value write_all_polling() waits on.
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  return 0;
}

IoStatus write_all(int fd, std::string_view bytes, std::string_view context) {
  if (const int err = write_while_ready(fd, bytes); err != 0)
    return Err{IoError::from_errno(err, context)};
  return {};
}

IoStatus write_all_polling(int fd, std::string_view bytes, Deadline deadline,
                           std::string_view context, WriteCall call) {
  for (;;) {
    const int err = write_while_ready(fd, bytes, call);
    if (err == 0) return {};
    if (err != EAGAIN) return Err{IoError::from_errno(err, context)};
    const short ready = QEL_TRY(wait_ready(fd, POLLOUT, deadline, context));
    // If there is room as well as an error, the next write reports the real errno. Without room,
    // looping could spin between EAGAIN and a poll that returns at once.
    if ((ready & POLLOUT) == 0 && (ready & (POLLHUP | POLLERR | POLLNVAL)) != 0)
      return Err{IoError::from_errno(EPIPE, context)};
  }
}

}  // namespace qel
