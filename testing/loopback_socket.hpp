#pragma once
// A socket bound to 127.0.0.1 on a port the kernel picks, closed when the test ends: a peer
// that listens, or a port that swallows or refuses what is sent to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qel::test_support {

class LoopbackSocket {
 public:
  // `type` is SOCK_STREAM or SOCK_DGRAM; `flags` adds e.g. SOCK_NONBLOCK.
  explicit LoopbackSocket(int type, int flags = 0)
      : fd_(::socket(AF_INET, type | SOCK_CLOEXEC | flags, 0)) {
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    socklen_t len = sizeof addr_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }
  const sockaddr_in& address() const { return addr_; }
  // "127.0.0.1:<port>"
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  int fd_;
  sockaddr_in addr_{};
};

}  // namespace qel::test_support
