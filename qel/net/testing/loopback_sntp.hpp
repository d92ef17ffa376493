#pragma once
// A one-shot SNTP server on 127.0.0.1 that answers `ahead` seconds ahead of the local clock,
// for tests of a ceremony clock that must never ask a real time server.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qel/net/pairing/ntp.hpp"
#include "testing/loopback_socket.hpp"

namespace qel::net::testing {

// A 48-byte-or-shorter reply whose transmit timestamp says `ntp_secs`.
inline std::vector<uint8_t> sntp_reply_with_seconds(uint32_t ntp_secs, size_t len) {
  std::vector<uint8_t> r(len, 0);
  for (size_t i = 0; i < 4 && 40 + i < len; ++i)
    r[40 + i] = static_cast<uint8_t>(ntp_secs >> (24 - 8 * i));
  return r;
}

class LoopbackSntp {
 public:
  explicit LoopbackSntp(int64_t ahead) {
    const int fd = socket_.fd();
    timeval tv{5, 0};  // never outlives a broken test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([fd, this, ahead] {
      uint8_t req[48];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) return;
      requests_ = 1;
      first_byte_ = req[0];
      uint64_t t = system_unix_secs() + static_cast<uint64_t>(ahead) + kNtpEraOffset;
      auto reply = sntp_reply_with_seconds(static_cast<uint32_t>(t), 48);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    });
  }
  ~LoopbackSntp() {
    ::shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }
  LoopbackSntp(const LoopbackSntp&) = delete;
  LoopbackSntp& operator=(const LoopbackSntp&) = delete;

  // "127.0.0.1:<port>"
  std::string server() const { return socket_.host_port(); }
  int requests() const { return requests_.load(); }
  uint8_t first_byte() const { return first_byte_.load(); }

 private:
  test_support::LoopbackSocket socket_{SOCK_DGRAM};
  std::atomic<int> requests_{0};
  std::atomic<uint8_t> first_byte_{0};
  std::thread thread_;
};

}  // namespace qel::net::testing
