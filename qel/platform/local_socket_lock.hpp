#pragma once
// The lock a listener holds, for as long as it listens, on "<name>.lock" beside its socket
// file. Only its holder may probe, replace, bind and remove the socket file, so listeners that
// start together on one name (daemons of one home restarted at once after a crash) can never
// both end up bound: the first to take the lock is the one, the others are refused at once.
//
// flock, not fcntl: flock locks belong to the open file, so they exclude threads of one process
// as well as processes. A crash releases the lock with the process. The holder removes the lock
// file as it lets go, and a taker checks that the file it locked is still the one at the name,
// so removing it never lets two holders meet on different files.

#include <string>

#include "qel/base/io_error.hpp"
#include "qel/platform/local_socket_address.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

class LocalSocketLock {
 public:
  // Takes the lock of the socket at `address` without waiting: AddrInUse when another listener
  // holds it.
  static IoResult<LocalSocketLock> take(const LocalSocketAddress& address);

  LocalSocketLock() = default;
  LocalSocketLock(LocalSocketLock&& other) noexcept = default;
  LocalSocketLock& operator=(LocalSocketLock&& other) noexcept;
  LocalSocketLock(const LocalSocketLock&) = delete;
  LocalSocketLock& operator=(const LocalSocketLock&) = delete;
  ~LocalSocketLock() { release(); }

  // Removes the lock file while still holding it, then lets go. Nothing when not held.
  void release();
  bool held() const { return fd_.valid(); }

 private:
  LocalSocketLock(OwnedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  OwnedFd fd_;
  std::string path_;
};

}  // namespace qel::platform
