// Streams over a path that loses packets: what a stream let go of while its data was still in
// flight stays readable for as long as the QUIC library may send it again.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "qel/net/testing/quic_test_support.hpp"
#include "testing/loopback_socket.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;
using namespace std::chrono_literals;

// A UDP relay on loopback between one client and one server that drops the client's datagrams
// while told to.
class LossyRelay {
 public:
  explicit LossyRelay(uint16_t server_port) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return front_.port(); }
  void drop_client_datagrams(bool drop) { dropping_ = drop; }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      pollfd fds[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(front_.fd(), buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &len);
        have_client = true;
        if (n > 0 && !dropping_)
          (void)::sendto(back_.fd(), buf.data(), static_cast<size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_.fd(), buf.data(), buf.size(), 0);
        if (n > 0 && have_client)
          (void)::sendto(front_.fd(), buf.data(), static_cast<size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
    }
  }

  test_support::LoopbackSocket front_{SOCK_DGRAM};
  test_support::LoopbackSocket back_{SOCK_DGRAM};
  sockaddr_in server_{};
  std::atomic<bool> dropping_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Streams written while every datagram is lost and then let go: QUIC sends their lost frames
// again once the path carries packets, from bytes that must still be there (the sanitizers see
// a read of freed memory otherwise). The connection carries a new stream whole afterwards.
TEST(QuicLossyPath, StreamsLetGoWithDataInFlightLeaveItForTheirRetransmission) {
  auto server = loopback_endpoint();
  auto client = loopback_endpoint();
  uint16_t server_port = 0;
  for (const SocketAddr& a : server->addr().ip_addrs())
    if (!a.v6) server_port = a.port;
  ASSERT_NE(server_port, 0);
  LossyRelay relay(server_port);
  const NetAddr via_relay{server->id(), {SocketAddr::v4_loopback(relay.port())}};

  std::optional<std::shared_ptr<QuicConnection>> accepted;  // held open for the whole test
  std::thread acceptor([&] { accepted = server->accept(generous()); });
  auto conn = client->connect(via_relay, std::string(kAlpnNet), generous());
  acceptor.join();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();

  const std::vector<uint8_t> piece(48 * 1024, 'q');
  // Losses of several lengths, so that the frames of the streams let go are sent again at every
  // point of the recovery: probes, declared losses, after the path comes back.
  for (int round = 0; round < 12; ++round) {
    relay.drop_client_datagrams(true);
    for (int i = 0; i < 8; ++i) {
      auto stream = (*conn)->open_stream(generous());
      ASSERT_TRUE(stream.ok());
      (void)(*stream)->write(piece, after(200ms));
      // Let go with nothing acknowledged: the stream is reset, its frames still in flight.
    }
    std::this_thread::sleep_for(15ms * (round + 1));  // sent and lost while nothing gets through
    relay.drop_client_datagrams(false);
    std::this_thread::sleep_for(50ms);  // and sent again
  }

  auto last = (*conn)->open_stream(generous());
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE((*last)->write(bytes_of("after"), generous()).ok());
  ASSERT_TRUE((*last)->finish(generous()).ok());
  EXPECT_FALSE((*conn)->is_closed()) << (*conn)->close_reason();
}

}  // namespace
}  // namespace qel::net
