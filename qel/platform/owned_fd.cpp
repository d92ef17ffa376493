#include "qel/platform/owned_fd.hpp"

#include <unistd.h>

namespace qel::platform {

void OwnedFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Never retry close on EINTR: on Linux the descriptor is released regardless, and a retry
  // could close a descriptor another thread has just been given.
  if (old >= 0) ::close(old);
}

}  // namespace qel::platform
