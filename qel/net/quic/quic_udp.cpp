/*
 * Sends and receives UDP datagrams in batches without blocking, using Linux segmentation offload
 * where it works. A run of equal-sized segments goes out in one sendmsg that the kernel splits; if
 * the kernel or device refuses, the sender turns offload off and passes the segments one by one to
 * sendmmsg. The receiver fills fixed slots of one buffer and returns views into it, valid only
 * until its next receive.
 */
#include "qel/net/quic/quic_udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel::net::detail {
namespace {

constexpr size_t kBatch = 16;              // datagrams per recvmmsg
constexpr size_t kBufferSize = 64 * 1024;  // room for one coalesced GRO run
constexpr size_t kMaxSendmmsg = 64;

// Finds the segment size the kernel reports for a coalesced run: 3000 bytes with size 1200 hold
// datagrams of 1200, 1200 and 600. Without that report, the whole length is one datagram.
size_t segment_of(msghdr& msg, size_t len) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) return static_cast<size_t>(size);
    }
  }
  return len;
}

}  // namespace

void enable_udp_gro(int fd) {
  int one = 1;
  // The result can be ignored: without GRO, datagrams arrive singly and segment_of returns their
  // full length.
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

void UdpSender::send(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len,
                     size_t segment) {
  if (len == 0) return;
  if (len <= segment || !gso_ok_) {
    send_each(fd, to, to_len, data, len, segment);
    return;
  }
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  // Other failures, such as a full socket buffer, drop the run, which QUIC handles as packet loss.
  if (sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return;
  // EIO: the device cannot checksum segments; EINVAL/ENOPROTOOPT: no UDP GSO in this kernel.
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    gso_ok_ = false;
    send_each(fd, to, to_len, data, len, segment);
  }
}

// Needs a segment above zero, or len would never shrink. A run of 100 segments goes out as batches
// of 64 and 36.
void UdpSender::send_each(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                          size_t len, size_t segment) {
  iovec iovs[kMaxSendmmsg];
  mmsghdr msgs[kMaxSendmmsg];
  while (len > 0) {
    size_t count = 0;
    while (len > 0 && count < kMaxSendmmsg) {
      size_t n = std::min(len, segment);
      iovs[count] = {const_cast<uint8_t*>(data), n};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[count].msg_hdr.msg_namelen = to_len;
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      data += n;
      len -= n;
      ++count;
    }
    sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT);
  }
}

UdpReceiver::UdpReceiver() : buffers_(kBatch * kBufferSize) {
  // One call yields at most kBatch entries, so the list never reallocates.
  out_.reserve(kBatch);
}

const std::vector<UdpDatagram>& UdpReceiver::receive(int fd) {
  out_.clear();
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage from[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kBatch; ++i) {
    iovs[i] = {buffers_.data() + i * kBufferSize, kBufferSize};
    // Set up afresh on each call because the kernel overwrites the name and control lengths with
    // what it actually filled in.
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  // Returns -1 when nothing is waiting, so the loop is skipped and the list stays empty.
  int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    size_t len = msgs[i].msg_len;
    if (len == 0) continue;
    UdpDatagram d;
    // Indexed by i, not by the size of the list, since skipped empty datagrams still occupy their
    // slots.
    d.data = buffers_.data() + static_cast<size_t>(i) * kBufferSize;
    d.len = len;
    d.segment = segment_of(msgs[i].msg_hdr, len);
    d.from = from[i];
    d.from_len = msgs[i].msg_hdr.msg_namelen;
    out_.push_back(d);
  }
  return out_;
}

}  // namespace qel::net::detail
