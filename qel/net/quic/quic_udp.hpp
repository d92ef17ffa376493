#pragma once
// Batched UDP for the QUIC endpoint: a run of packets to one peer leaves in one syscall (UDP
// GSO where the kernel and device allow it, sendmmsg otherwise), and datagrams arrive many per
// syscall (recvmmsg, with UDP GRO coalescing a peer's run into one buffer).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::net::detail {

// Asks the kernel to coalesce received datagrams; harmless where it cannot.
void enable_udp_gro(int fd);

class UdpSender {
 public:
  // Sends `len` bytes cut into datagrams of `segment` bytes (the last may be shorter). A full
  // socket buffer loses datagrams; QUIC's recovery resends what mattered.
  void send(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len,
            size_t segment);

 private:
  void send_each(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len,
                 size_t segment);
  bool gso_ok_ = true;  // cleared once the kernel refuses a segmented send
};

// One datagram as received; with GRO `data` may hold several, each `segment` bytes but the last.
struct UdpDatagram {
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t segment = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
};

class UdpReceiver {
 public:
  UdpReceiver();
  // Reads what is waiting, up to one batch; empty when nothing is (or on a transient error).
  // The datagrams stay valid until the next call.
  const std::vector<UdpDatagram>& receive(int fd);

 private:
  std::vector<uint8_t> buffers_;
  std::vector<UdpDatagram> out_;
};

}  // namespace qel::net::detail
