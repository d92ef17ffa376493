// A brain that reads an inbound stream more slowly than a peer sends it: the stream stops
// taking data while the brain's queue is full (over QUIC the network host stops reading, so
// flow control holds the peer back; over the host's loopback connection the send itself
// waits), and once the brain reads again every byte arrives, in order, with no gap.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include "qel/daemon/testing/loopback_broker.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;

// Well past what the broker would queue for a brain before it dropped data.
constexpr size_t kPiece = 65536;
constexpr size_t kPieces = (160u << 20) / kPiece;

enum class Transport { Quic, Loopback };

std::vector<uint8_t> numbered_piece(size_t index) {
  std::vector<uint8_t> piece(kPiece);
  std::memcpy(piece.data(), &index, sizeof index);
  return piece;
}

class Backpressure : public ::testing::TestWithParam<Transport> {};

TEST_P(Backpressure, AReaderThatWaitsLosesNothing) {
  test_support::ScratchDir dir;
  testing::LoopbackBroker server(dir.path() / "server");
  std::optional<testing::LoopbackBroker> peer;
  if (GetParam() == Transport::Quic) peer.emplace(dir.path() / "peer");

  // The sending link, its stream, and the same stream as the server lists it.
  BrainConn sender = peer ? peer->connect() : server.connect();
  uint64_t out = 0;
  std::optional<uint64_t> inbound;
  if (peer) {
    const uint64_t conn = sender.net_dial(server.host().addr_json(), 1).value().conn_id;
    out = sender.net_stream_open(conn, 2).value().stream_id;
  } else {
    ASSERT_TRUE(sender.send(kNetDialLoopbackKind, json::Value()));
    uint64_t conn = 0;
    for (;;) {
      auto event = sender.await_reply();
      ASSERT_TRUE(event.ok());
      if (auto* dialed = std::get_if<NetDialed>(&*event)) {
        conn = dialed->conn_id;
        break;
      }
    }
    out = sender.net_stream_open(conn, 2).value().stream_id;
    inbound = out - 1;  // the far end of a loopback pair is numbered just before
  }

  std::thread sending([&] {
    for (size_t i = 0; i < kPieces; ++i) {
      // No op id: nothing is awaited, so the pieces follow each other as fast as the broker
      // takes them (a refused one would show as a gap below).
      auto sent = sender.net_stream_send(out, numbered_piece(i), std::nullopt, i + 1 == kPieces);
      ASSERT_TRUE(sent.ok()) << "piece " << i << ": " << sent.error().message;
    }
  });

  BrainConn lister = server.connect();
  if (!inbound) {
    ASSERT_TRUE(test_support::eventually([&] {
      const auto streams = lister.net_streams().value();
      for (const auto& s : streams)
        if (!s.initiated_locally && s.remote_id_hex == peer->node_id() && s.next_seq > 0)
          inbound = s.stream_id;
      return inbound.has_value();
    }));
  }
  BrainConn reader = server.connect();
  ASSERT_TRUE(reader.net_stream_subscribe(*inbound, 0).ok());
  // Not reading until the stream has stopped growing: the host holds back what the reader's
  // queue cannot take.
  uint64_t seen = 0;
  bool finished = false;
  int steady = 0;
  ASSERT_TRUE(test_support::eventually([&] {
    uint64_t now = 0;
    const auto streams = lister.net_streams().value();
    for (const auto& s : streams)
      if (s.stream_id == *inbound) now = s.next_seq, finished = s.finished;
    steady = now == seen ? steady + 1 : 0;
    seen = now;
    return finished || steady >= 40;
  }));
  EXPECT_FALSE(finished) << "the whole stream arrived while nobody read it";

  // Every piece, in order, with no gap in the numbering.
  std::vector<uint8_t> bytes;
  size_t index = 0, offset = 0;
  uint64_t next_seq = 0;
  for (;;) {
    auto event = reader.recv_until(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(event.ok()) << event.error().message;
    if (auto* data = std::get_if<BrainStreamData>(&*event); data && data->stream_id == *inbound) {
      ASSERT_EQ(data->seq, next_seq) << "a chunk was dropped";
      ++next_seq;
      bytes.insert(bytes.end(), data->data.begin(), data->data.end());
      while (bytes.size() - offset >= kPiece) {
        size_t got = 0;
        std::memcpy(&got, bytes.data() + offset, sizeof got);
        ASSERT_EQ(got, index);
        ++index;
        offset += kPiece;
      }
      if (offset > (8u << 20)) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
      }
    } else if (auto* eof = std::get_if<NetStreamEof>(&*event); eof && eof->stream_id == *inbound) {
      break;
    }
  }
  sending.join();
  EXPECT_EQ(index, kPieces);
  EXPECT_EQ(offset, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Transports, Backpressure,
                         ::testing::Values(Transport::Quic, Transport::Loopback),
                         [](const auto& info) {
                           return info.param == Transport::Quic ? "Quic" : "Loopback";
                         });

}  // namespace
}  // namespace qel::daemon
