#pragma once
// One connected local stream. Reads and writes block; each may carry a deadline, after which
// it fails with TimedOut. Several handles may share one connection (see share()): the
// connection closes when the last one goes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "qel/base/deadline.hpp"
#include "qel/base/io_error.hpp"

namespace qel::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class ShutdownHow { Read, Write, Both };

class LocalStream {
 public:
  // Takes ownership of a connected stream socket.
  explicit LocalStream(int fd);

  // Up to len bytes; 0 means the peer ended the stream. EINTR is retried.
  IoResult<std::size_t> read_some(void* buf, std::size_t len, Deadline deadline = {}) const;
  // Exactly len bytes; UnexpectedEof when the stream ends first.
  IoStatus read_exact(void* buf, std::size_t len, Deadline deadline = {}) const;
  // All len bytes, partial writes continued. Never raises SIGPIPE: a closed peer is BrokenPipe.
  IoStatus write_all(const void* data, std::size_t len, Deadline deadline = {}) const;
  IoStatus write_all(std::string_view bytes, Deadline deadline = {}) const {
    return write_all(bytes.data(), bytes.size(), deadline);
  }
  // Every part in order, as one stream of bytes sent with as few calls as the socket allows.
  IoStatus write_all(std::span<const std::string_view> parts, Deadline deadline = {}) const;
  // Sockets keep no user-space buffer; present so stream users can flush uniformly.
  IoStatus flush() const { return {}; }
  IoStatus shutdown(ShutdownHow how) const;

  // Another handle to the same connection, e.g. a receiving half for a reader thread and a
  // sending half for the owner.
  LocalStream share() const { return LocalStream(fd_); }

  IoResult<PeerCredentials> peer_credentials() const;
  int native_handle() const;

 private:
  struct Fd;
  explicit LocalStream(std::shared_ptr<const Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<const Fd> fd_;
};

}  // namespace qel::platform
