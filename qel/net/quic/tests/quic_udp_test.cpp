// Batched UDP over loopback: a run of datagrams sent together arrives as the same datagrams,
// whether the kernel hands them over one by one or coalesced.

#include "qel/net/quic/quic_udp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "testing/loopback_socket.hpp"

namespace qel::net::detail {
namespace {

using test_support::LoopbackSocket;

// Every datagram received until `count` have arrived (or a second passes without any).
std::vector<std::vector<uint8_t>> receive_datagrams(int fd, size_t count) {
  UdpReceiver receiver;
  std::vector<std::vector<uint8_t>> out;
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    for (const auto& d : receiver.receive(fd))
      for (size_t off = 0; off < d.len; off += d.segment)
        out.emplace_back(d.data + off, d.data + off + std::min(d.segment, d.len - off));
  }
  return out;
}

std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

void expect_run(bool gro, size_t segment, size_t count, size_t last) {
  LoopbackSocket from(SOCK_DGRAM, SOCK_NONBLOCK), to(SOCK_DGRAM, SOCK_NONBLOCK);
  if (gro) enable_udp_gro(to.fd());
  size_t total = segment * (count - 1) + last;
  auto bytes = pattern(total);
  UdpSender sender;
  sender.send(from.fd(), reinterpret_cast<const sockaddr*>(&to.address()), sizeof to.address(),
              bytes.data(), bytes.size(), segment);
  auto got = receive_datagrams(to.fd(), count);
  ASSERT_EQ(got.size(), count);
  size_t off = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t want = i + 1 == count ? last : segment;
    ASSERT_EQ(got[i].size(), want) << "datagram " << i;
    EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), bytes.begin() + off)) << "datagram " << i;
    off += want;
  }
}

TEST(QuicUdp, ARunOfEqualDatagramsArrivesAsSent) {
  expect_run(false, 1200, 20, 1200);
  expect_run(true, 1200, 20, 1200);
}

TEST(QuicUdp, AShorterLastDatagramKeepsItsSize) {
  expect_run(false, 1452, 30, 77);
  expect_run(true, 1452, 30, 77);
}

TEST(QuicUdp, ASingleDatagramNeedsNoSegmenting) {
  expect_run(true, 1452, 1, 300);
}

}  // namespace
}  // namespace qel::net::detail
