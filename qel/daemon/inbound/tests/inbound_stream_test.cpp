// A host's view of its stream over a real broker and network host: lines put together across
// chunks, bad records dropped, batches, answers without op ids, the bare refusal, and the
// broker's errors.

#include "qel/daemon/inbound/inbound_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "qel/base/base64.hpp"
#include "qel/daemon/inbound/chunk_sender.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/net/host/stream_buffer.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/serve_probe.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using testing::LoopbackBroker;
using testing::LoopbackPeer;

// Both ends of a stream meet in one broker: peer_ sends into a pair and reads the reply, while
// link_ is the connection through which InboundStream reads and answers. broker_ stands before
// both because they are built from it and must be destroyed before it.
class InboundStreamTest : public ::testing::Test {
 protected:
  test_support::ScratchDir dir_;
  LoopbackBroker broker_{dir_.path()};
  LoopbackPeer peer_{broker_};
  BrainConn link_ = broker_.connect();
};

TEST_F(InboundStreamTest, LinesArePutTogetherAcrossChunksAndTheTailIsNoLine) {
  // The last argument of send marks the end of the stream, here on the third chunk. The sends come
  // before the subscription, which is harmless because the lines are the same however the chunks
  // are joined.
  auto pair = peer_.open();
  peer_.send(pair, "{\"a\":", false);
  peer_.send(pair, "1}\r\nsecond\nthird", false);
  peer_.send(pair, " part\n\nunfinished", true);
  auto stream = InboundStream::open(link_, pair.inbound);
  ASSERT_TRUE(stream.ok());
  std::vector<std::string> lines;
  // Each result has two layers: an error, or success holding either a line or nothing at the end.
  // An empty line is a value, so it does not stop the loop.
  for (;;) {
    auto line = stream->next_line();
    ASSERT_TRUE(line.ok()) << line.error().message;
    if (!*line) break;
    lines.push_back(**line);
  }
  // Only the newline splits, so the carriage return stays in the first line. "third" and " part"
  // join across two chunks, and "unfinished" is left out because no newline closes it.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}\r", "second", "third part", ""}));
  EXPECT_TRUE(stream->ended());
  // Reading past the end reports the end again instead of an error, so a caller may ask once more.
  auto again = stream->next_line();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

// (Subscribed before the peer sends: what arrives with nobody subscribed may be joined into fewer
// chunks.)
TEST_F(InboundStreamTest, RecordsThatDoNotReadAreDroppedAndBatchesFollowTheChunks) {
  auto pair = peer_.open();
  auto stream = InboundStream::open(link_, pair.inbound);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(link_.net_status().ok());  // the broker has taken the subscription
  peer_.send(pair, "{\"kind\":\"reply\",\"serving\":true}\nnot json\n", false);
  peer_.send(pair, "{\"kind\":\"request\",\"serve_probe\":\"a\"}\n{\"kind\":\"requ", false);
  peer_.send(pair, "est\",\"serve_probe\":\"b\"}\n", true);
  std::vector<size_t> batch_sizes;
  for (;;) {
    // One call gives the records whose lines are completed by one chunk. The half record at the
    // end of the second chunk is held over and counted with the third.
    auto batch = stream->next_batch<net::ServeProbeRecord>();
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    if (!*batch) break;
    batch_sizes.push_back((*batch)->size());
  }
  // One record dropped as not JSON; the third chunk completes the record the second began.
  EXPECT_EQ(batch_sizes, (std::vector<size_t>{1, 1, 1}));

  // Read one at a time, a bad line is skipped within the same call: the first next_record returns
  // "x", not an empty result for "junk".
  auto pair2 = peer_.open_with("junk\n{\"kind\":\"request\",\"serve_probe\":\"x\"}\n");
  auto stream2 = InboundStream::open(link_, pair2.inbound);
  ASSERT_TRUE(stream2.ok());
  auto record = stream2->next_record<net::ServeProbeRecord>();
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ(std::get<net::ServeProbeRequest>((*record)->value).serve_probe, "x");
  auto none = stream2->next_record<net::ServeProbeRecord>();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(InboundStreamTest, AnswersReachThePeerAndAnEmptyFinishIsABareRefusal) {
  // Both streams carry the same request, and neither host side reads it: answering does not depend
  // on having read the request first.
  auto answered = peer_.open_with("{\"kind\":\"request\",\"serve_probe\":\"a\"}\n");
  auto refused = peer_.open_with("{\"kind\":\"request\",\"serve_probe\":\"a\"}\n");
  {
    auto stream = InboundStream::open(link_, answered.inbound);
    ASSERT_TRUE(stream.ok());
    net::ServeProbeRecord reply{net::ServeProbeReply{true}};
    ASSERT_TRUE(stream->send_record(reply).ok());
    ASSERT_TRUE(stream->finish().ok());
    EXPECT_TRUE(stream->finished());
    // Finishing twice is allowed and has no further effect; the peer's bytes below hold the single
    // reply line.
    ASSERT_TRUE(stream->finish().ok());  // nothing more is sent
  }
  {
    auto stream = InboundStream::open(link_, refused.inbound);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(stream->finish().ok());
    // Once finished, the sending side is closed, so a late text has to fail rather than reach a
    // peer that was told the reply is over.
    EXPECT_FALSE(stream->send_text("late\n", true).ok());
  }
  // The replies are read after both host streams have gone out of scope, so what was sent must
  // outlive the object that sent it. An empty reply that still ended is what tells a refusal from
  // a broken stream.
  auto got = peer_.read_reply(answered);
  EXPECT_EQ(got.bytes, "{\"kind\":\"reply\",\"serving\":true}\n");
  EXPECT_TRUE(got.ended) << got.error;
  auto bare = peer_.read_reply(refused);
  EXPECT_EQ(bare.bytes, "");
  EXPECT_TRUE(bare.ended) << bare.error;
}

TEST_F(InboundStreamTest, ChunksCarryTheirOffsetsAndTheirBytes) {
  // Two full chunks and a tail of 10 bytes: 2 * 65536 + 10 = 131082, so the short last chunk is
  // covered too.
  std::string big(net::kChunkBytes * 2 + 10, '\0');
  // The pattern runs through every byte value, newline and zero included, which would break a line
  // format without base64. It repeats every 256 bytes, so two swapped full chunks would look
  // alike; the check on offsets catches that.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto pair = peer_.open_with("{}\n");
  auto stream = InboundStream::open(link_, pair.inbound);
  ASSERT_TRUE(stream.ok());
  std::vector<uint64_t> progress;
  // The caller supplies the line format: send_bytes_chunks hands over the offset and the encoded
  // text, and this closure makes one newline-ended line of them.
  auto line = [](uint64_t offset, std::string_view b64) {
    return std::to_string(offset) + " " + std::string(b64) + "\n";
  };
  auto sent = send_bytes_chunks(*stream, {reinterpret_cast<const uint8_t*>(big.data()), big.size()},
                                line, [&](uint64_t n) { progress.push_back(n); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, big.size());
  // Progress is the running total after each chunk, whereas the offsets checked below are where
  // each chunk starts.
  EXPECT_EQ(progress, (std::vector<uint64_t>{65536, 131072, 131082}));
  ASSERT_TRUE(stream->finish().ok());

  auto got = peer_.read_reply(pair);
  ASSERT_TRUE(got.ended);
  std::string joined;
  std::vector<uint64_t> offsets;
  // A view into got.bytes, so got has to stay alive and unchanged through the loop. Each pass cuts
  // one line and splits it at its first space.
  std::string_view rest(got.bytes);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    size_t sp = l.find(' ');
    offsets.push_back(std::stoull(std::string(l.substr(0, sp))));
    auto bytes = b64_decode(l.substr(sp + 1));
    ASSERT_TRUE(bytes.ok());
    // The limit holds for the decoded bytes; the base64 text on the wire is about a third longer.
    EXPECT_LE(bytes->size(), net::kChunkBytes);
    joined.append(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 65536, 131072}));
  EXPECT_EQ(joined, big);
}

// More than the network host lets a brain's connection hold: while the reader does not read, the
// peer is held back (nothing is dropped for it, nor kept for it past the bound), and once it
// reads it gets every chunk once, in order.
TEST_F(InboundStreamTest, AReaderThatFellBehindHoldsThePeerBackAndLosesNothing) {
  // 160 MiB in chunks of 65536 bytes gives 2560 chunks.
  const size_t chunks = (160u << 20) / net::kChunkBytes;
  auto pair = peer_.open();
  auto stream = InboundStream::open(link_, pair.inbound);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(link_.net_status().ok());  // the broker has taken the subscription
  std::atomic<size_t> sent{0};
  // Sending needs its own thread: the peer is held back until this thread reads, so sending from
  // here would never get as far as the read loop.
  std::thread sender([&] {
    std::string piece(net::kChunkBytes, '\0');
    for (size_t i = 0; i < chunks; ++i) {
      // The index at the front of each piece lets the reader detect a lost, repeated or reordered
      // chunk.
      std::memcpy(piece.data(), &i, sizeof i);
      peer_.send(pair, piece, i + 1 == chunks);
      peer_.sync();
      sent = i + 1;
    }
  });
  // Not read yet: the sender stops well short of the end.
  ASSERT_TRUE(test_support::eventually([&] {
    // Two equal readings 200 ms apart are taken as a stalled sender.
    const size_t before = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return sent.load() == before;
  }));
  // Half of the chunks is 1280, or 80 MiB, so stopping below that shows the sender was held back
  // rather than done.
  EXPECT_LT(sent.load(), chunks / 2);
  EXPECT_LE(broker_.host().host().buffered_bytes(), 2 * net::StreamBuffer::kReplayBytes);
  size_t seen = 0;
  for (;;) {
    auto bytes = stream->next_bytes();
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    if (!*bytes) break;
    // The size is checked before the index is copied out, so the copy stays within the bytes
    // received.
    ASSERT_EQ((*bytes)->size(), net::kChunkBytes);
    size_t index = 0;
    std::memcpy(&index, (*bytes)->data(), sizeof index);
    ASSERT_EQ(index, seen);  // every chunk once, in order
    ++seen;
  }
  // The join has to follow the read loop, because the sender can finish only once the backlog has
  // been taken.
  sender.join();
  EXPECT_EQ(seen, chunks);
}

TEST_F(InboundStreamTest, TheBrokersErrorEndsTheReadWithItsMessage) {
  // Opening succeeds even for an id the broker does not know; the refusal comes back with the
  // first read.
  auto stream = InboundStream::open(link_, 999999);
  ASSERT_TRUE(stream.ok());
  auto line = stream->next_line();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().kind, IoKind::Other);
  EXPECT_EQ(line.error().message, "no such stream 999999");
}

TEST_F(InboundStreamTest, ADeadlineEndsAWaitWithNothingToRead) {
  // No newline and no end mark: next_line can return neither a line nor the end, which leaves only
  // the deadline.
  auto pair = peer_.open_with("no newline yet", false);
  auto reading = connect_broker_with_reader(broker_.socket(), std::chrono::milliseconds(50));
  ASSERT_TRUE(reading.ok());
  auto stream = InboundStream::open(*reading, pair.inbound);
  ASSERT_TRUE(stream.ok());
  // The deadline is a point on the steady clock, not a duration. Passing it gives a TimedOut
  // error, which keeps it distinct from the empty result that means the stream ended.
  auto line = stream->next_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace qel::daemon
