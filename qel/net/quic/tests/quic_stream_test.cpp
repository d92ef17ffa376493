// Streams over one loopback connection: both directions, ends of stream, large transfers,
// and stream credit over many streams.

#include <gtest/gtest.h>

#include <thread>

#include "qel/net/testing/quic_test_support.hpp"

namespace qel::net {
namespace {

using namespace qel::net::testing;

// Each test runs over a fresh connection between two loopback endpoints, and either end may open
// streams on it. Most tests go through exchange(), which sends a payload one way, reads it to its
// end and sends a reply back on the same stream, with read_all() gathering the pieces. An empty
// piece from read() marks the end of the stream, while a lost connection gives an error. The
// remaining tests drive streams directly to check read limits, callbacks and failures.
std::vector<uint8_t> read_all(QuicStream& s) {
  std::vector<uint8_t> out;
  for (;;) {
    auto piece = s.read(1 << 16, generous());
    // ADD_FAILURE records the error without returning, as ASSERT macros cannot be used in a
    // function that returns a value; the next line then hands back what had arrived.
    if (!piece.ok()) ADD_FAILURE() << piece.error().message;
    if (!piece.ok() || piece->empty()) return out;
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

class QuicStreams : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference dialer_
  // and acceptor_ unchecked.
  void SetUp() override {
    a_ = loopback_endpoint();
    b_ = loopback_endpoint();
    auto conn = a_->connect(b_->addr(), std::string(kAlpnNet), generous());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    dialer_ = *conn;
    auto accepted = b_->accept(generous());
    ASSERT_TRUE(accepted.has_value());
    acceptor_ = *accepted;
  }

  // Opens on `from`, sends `payload` and finishes; the other side reads it to the end and
  // answers with `reply`.
  void exchange(QuicConnection& from, QuicConnection& to, const std::vector<uint8_t>& payload,
                const std::vector<uint8_t>& reply) {
    // Everything runs on one thread, so write() and finish() must return before the peer has
    // accepted the stream or read a byte, even for payloads larger than the flow-control windows.
    auto out = from.open_stream(generous());
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE((*out)->write(payload, generous()).ok());
    ASSERT_TRUE((*out)->finish(generous()).ok());
    auto in = to.accept_stream(generous());
    ASSERT_TRUE(in.ok()) << in.error().message;
    EXPECT_EQ(read_all(**in), payload);
    // Finishing ends only the sender's direction; the reply travels on the still open other half
    // of the same stream.
    ASSERT_TRUE((*in)->write(reply, generous()).ok());
    ASSERT_TRUE((*in)->finish(generous()).ok());
    EXPECT_EQ(read_all(**out), reply);
  }

  // Members are destroyed in reverse order, so the fixture's connection handles go before the
  // endpoints.
  std::unique_ptr<QuicEndpoint> a_, b_;
  std::shared_ptr<QuicConnection> dialer_, acceptor_;
};

TEST_F(QuicStreams, DialerOpensAndBothDirectionsCarryData) {
  exchange(*dialer_, *acceptor_, bytes_of("hello\n"), bytes_of("world\n"));
}

TEST_F(QuicStreams, AcceptorOpensAndBothDirectionsCarryData) {
  exchange(*acceptor_, *dialer_, bytes_of("from the acceptor\n"), bytes_of("ok\n"));
}

TEST_F(QuicStreams, OneMebibyteArrivesWhole) {
  std::vector<uint8_t> big(1 << 20);
  // The product alone repeats every 256 bytes; the shifted term adds one per 4096-byte block, so a
  // swapped block shows. Byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  exchange(*dialer_, *acceptor_, big, big);
}

// More than the first stream and connection windows: the transfer finishes only if the credit
// the reader frees reaches the sender.
TEST_F(QuicStreams, SixMebibytesPastTheFlowControlWindowsArriveWhole) {
  std::vector<uint8_t> big(6 << 20);
  // The shift steps once per 64 KiB, giving 96 blocks with different offsets, so none can stand in
  // for another unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + (i >> 16));
  exchange(*dialer_, *acceptor_, big, bytes_of("ok\n"));
}

TEST_F(QuicStreams, ReadsSmallerThanWhatIsBufferedNeverExceedTheirLimit) {
  std::vector<uint8_t> payload(300 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 5 + (i >> 10));
  auto out = dialer_->open_stream(generous());
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_TRUE((*out)->write(payload, generous()).ok());
  ASSERT_TRUE((*out)->finish(generous()).ok());
  auto in = acceptor_->accept_stream(generous());
  ASSERT_TRUE(in.ok()) << in.error().message;
  std::vector<uint8_t> got;
  for (;;) {
    // With 307200 bytes and at most 1000 a read, this takes at least 308 reads before the empty
    // piece.
    auto piece = (*in)->read(1000, generous());
    ASSERT_TRUE(piece.ok()) << piece.error().message;
    if (piece->empty()) break;
    ASSERT_LE(piece->size(), 1000u);
    got.insert(got.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(got, payload);
}

// With no bytes either way, the end of stream alone must make the stream acceptable to the peer
// and end both reads.
TEST_F(QuicStreams, FinishWithoutDataEndsTheStream) {
  exchange(*dialer_, *acceptor_, {}, {});
}

// QUIC limits the total number of streams opened, not just those open at once, so the loop lasts
// only if finished streams earn new credit.
TEST_F(QuicStreams, AThousandStreamsInALoopNeverRunOutOfCredit) {
  for (int i = 0; i < 1000; ++i) {
    std::string line = "record " + std::to_string(i) + "\n";
    exchange(*dialer_, *acceptor_, bytes_of(line), bytes_of("ack\n"));
    // A failed ASSERT inside exchange() returns from that function only; this check stops the
    // loop.
    if (HasFatalFailure()) return;
  }
}

TEST_F(QuicStreams, WriteAfterFinishFails) {
  auto s = dialer_->open_stream(generous());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->finish(generous()).ok());
  EXPECT_FALSE((*s)->write(bytes_of("late"), generous()).ok());
}

TEST_F(QuicStreams, PushHandlerSeesEveryByteInOrderAndTheEnd) {
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> got;
    bool ended = false;
    std::unique_ptr<QuicStream> stream;
  } sink;
  acceptor_->set_on_stream([&](std::unique_ptr<QuicStream> s) {
    // The pointer is taken before the move empties `s`; sink.stream then keeps the stream alive
    // for the readable callback.
    QuicStream* raw = s.get();
    {
      std::lock_guard lock(sink.mu);
      sink.stream = std::move(s);
    }
    // The lock is released by now, so the callback can take sink.mu even if it runs during
    // registration.
    raw->set_on_readable([&sink, raw] {
      for (;;) {
        auto piece = raw->try_read(1 << 16);
        std::lock_guard lock(sink.mu);
        // An error also counts as the end, so a failure wakes the waiting test and shows up in the
        // byte comparison.
        if (!piece.ok() || (piece->has_value() && (*piece)->empty())) {
          sink.ended = true;
          sink.cv.notify_all();
          return;
        }
        // No value means nothing is buffered yet, unlike an empty piece; a later callback carries
        // on from here.
        if (!piece->has_value()) return;
        sink.got.insert(sink.got.end(), (*piece)->begin(), (*piece)->end());
      }
    });
  });
  std::vector<uint8_t> payload(300000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  auto s = dialer_->open_stream(generous());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->write(payload, generous()).ok());
  ASSERT_TRUE((*s)->finish(generous()).ok());
  std::unique_lock lock(sink.mu);
  // The predicate covers an end that was signalled before this wait began.
  ASSERT_TRUE(sink.cv.wait_until(lock, generous(), [&] { return sink.ended; }));
  EXPECT_EQ(sink.got, payload);
}

TEST_F(QuicStreams, ReadsFailOnceTheConnectionIsLost) {
  auto s = dialer_->open_stream(generous());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->write(bytes_of("x"), generous()).ok());
  // Accepting before the close makes sure the stream has reached this side.
  auto in = acceptor_->accept_stream(generous());
  ASSERT_TRUE(in.ok());
  dialer_->close();
  ASSERT_TRUE(acceptor_->wait_closed(generous()));
  auto first = (*in)->read(16, generous());
  ASSERT_TRUE(first.ok());  // what arrived before the close is still readable
  EXPECT_EQ(*first, bytes_of("x"));
  // After the buffered byte the read must fail rather than return an empty piece, which would pass
  // for a proper finish.
  EXPECT_FALSE((*in)->read(16, generous()).ok());
  EXPECT_FALSE((*s)->write(bytes_of("y"), generous()).ok());
}

}  // namespace
}  // namespace qel::net
