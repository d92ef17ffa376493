// Frames, the Envelope and the one-way Hello, over connected streams.
#include "qel/daemon/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "qel/daemon/protocol/frame_reader.hpp"
#include "qel/daemon/protocol/frame_writer.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/protocol/msg_net.hpp"
#include "qel/daemon/protocol/msg_session.hpp"
#include "qel/daemon/testing/stream_pair.hpp"

namespace qel::daemon {
namespace {

using testing::frame_bytes;
using testing::put_bytes;
using testing::stream_pair;

// Gives the four-byte big-endian length that precedes a body: header(10) is 00 00 00 0a. Each cast
// keeps just the low eight bits of the shifted value, and the braced list makes a string of
// exactly four chars, so zero bytes stay in it.
std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// "ok:<version>:<kind>:<payload>" or the error text; every refusal must be InvalidData.
std::string read_body(std::string_view body) {
  // Parses the body alone, without a length prefix or a stream, so the cases below test the
  // envelope rules and nothing of the framing.
  auto e = envelope_from_body(body);
  if (!e) {
    EXPECT_EQ(e.error().kind, IoKind::InvalidData) << body;
    return e.error().message;
  }
  // A missing payload and an explicit null both print as null here, so the table shows that they
  // read the same.
  return "ok:" + std::to_string(e->protocol_version) + ":" + e->kind + ":" +
         json::to_text(e->payload);
}

// Each case compares the whole result text, so a refusal has to match in wording as well as in
// kind. The version limit is probed at 4294967296, which is 2^32 and one more than a u32 holds.
// The array form takes two or three elements: one is too short and four too long.
TEST(Envelope, ReadingRules) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"k","payload":{"a":1}})", R"(ok:1:k:{"a":1})"},
      {R"( {"kind":"k","protocol_version":7} )", "ok:7:k:null"},
      {R"({"protocol_version":1,"kind":"k","payload":null,"extra":[1,2]})", "ok:1:k:null"},
      {R"({"protocol_version":1,"kind":"k","extra":1,"extra":2})", "ok:1:k:null"},
      {R"([1,"k"])", "ok:1:k:null"},
      {R"([1,"k",[true]])", "ok:1:k:[true]"},
      // Depth 1 refuses repeats; inside the payload the last value wins at every depth.
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", "duplicate field `kind`"},
      {R"({"protocol_version":1,"kind":"k","payload":1,"payload":2})", "duplicate field `payload`"},
      {R"({"protocol_version":1,"kind":"k","payload":{"a":1,"b":2,"a":{"c":1,"c":3}}})",
       R"(ok:1:k:{"a":{"c":3},"b":2})"},
      {R"({"kind":"k"})", "missing field `protocol_version`"},
      {R"({"protocol_version":1})", "missing field `kind`"},
      {R"({"protocol_version":4294967296,"kind":"k"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":1,"kind":5})", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid length 1, expected struct Envelope with 3 elements"},
      {R"([1,"k",null,4])", "invalid length 4, expected fewer elements in array"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Envelope"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body(c.body), c.expected) << c.body;
  // Trailing bytes after the object and broken syntax are refused with the parser's message.
  EXPECT_NE(read_body(R"({"protocol_version":1,"kind":"k"} x)").find("trailing"),
            std::string::npos);
  // The input stops right after a comma. The check looks for the position part of the message and
  // leaves the parser's wording open.
  EXPECT_NE(read_body(R"({"protocol_version":1,)").rfind("at line 1", std::string::npos),
            std::string::npos);
}

// Pins the exact bytes: no spaces, fields in the order version, kind, payload, and a null payload
// written out instead of dropped. The second half sends a payload through encoding and back.
TEST(Envelope, WrittenCompactWithPayloadAlwaysPresent) {
  auto frame = encode_frame(Envelope::make("sessions", json::Value()));
  ASSERT_TRUE(frame.ok());
  const std::string body = R"({"protocol_version":1,"kind":"sessions","payload":null})";
  EXPECT_EQ(*frame, header(body.size()) + body);

  json::Value payload = json::Value::object();
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly, so reading it back
  // unchanged shows that integers do not pass through floating point. Setting z before a shows
  // that keys keep their insertion order.
  payload.set("z", json::Value::uint(18446744073709551615u));
  payload.set("a", json::Value::sint(-1));
  Envelope original = Envelope::make("k", payload);
  Envelope copy = original;  // deep: the copy outlives changes to the original
  original.payload.set("z", json::Value());
  // The parser takes a bare body, so the four length bytes are cut off first.
  auto back = envelope_from_body(encode_frame(copy)->substr(4));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::to_text(back->payload), R"({"z":18446744073709551615,"a":-1})");
}

// The cuts stop the stream before the header, halfway through it, right after it, and one byte
// short of the full body. An end before the first byte gets the same error kind as one inside a
// frame.
TEST(Frame, StreamEndsAreUnexpectedEof) {
  const std::string whole = frame_bytes(R"({"protocol_version":1,"kind":"k"})");
  for (size_t cut : {size_t{0}, size_t{2}, size_t{4}, whole.size() - 1}) {
    auto [a, b] = stream_pair();
    put_bytes(a, whole.substr(0, cut));
    // Closing the write side gives b an end of stream to find; with a still open for writing, the
    // missing bytes could yet arrive.
    ASSERT_TRUE(a.shutdown(platform::ShutdownHow::Write).ok());
    auto r = read_frame(b);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof) << cut;
  }
}

TEST(Frame, LimitIsSixteenMebibytesAndTestedBeforeTheBody) {
  auto [a, b] = stream_pair();
  // Exactly the limit: a JSON body padded with spaces to 16,777,216 bytes is read.
  std::string body = R"({"protocol_version":1,"kind":"big"})";
  // JSON allows whitespace after the value, so the padding changes the length and not the meaning.
  body.resize(kMaxFrameLen, ' ');
  // The body is more than a local socket buffers, so writing it on this thread would block before
  // read_frame started. The init capture gives the lambda its own name for a, since C++17 does not
  // let a lambda capture a structured binding directly.
  std::thread writer([&, &a = a] { put_bytes(a, frame_bytes(body)); });
  auto big = read_frame(b);
  writer.join();
  ASSERT_TRUE(big.ok()) << big.error().message;
  EXPECT_EQ(big->kind, "big");

  // One more byte is refused from the header alone: the body's first byte is still unread.
  put_bytes(a, header(kMaxFrameLen + 1) + "X");
  auto refused = read_frame(b);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoKind::InvalidData);
  EXPECT_EQ(refused.error().message, "frame too large: 16777217 bytes");
  char next = 0;
  // Getting X here proves that the refusal consumed the four header bytes and nothing after them.
  ASSERT_TRUE(b.read_exact(&next, 1).ok());
  EXPECT_EQ(next, 'X');
}

// The sending side stays open and the header is whole, so this is neither a cut stream nor a wait
// for more: an empty body holds no JSON value and is refused as bad data.
TEST(Frame, ZeroLengthBodyIsInvalidData) {
  auto [a, b] = stream_pair();
  put_bytes(a, header(0));
  auto r = read_frame(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
}

TEST(Frame, OversizedWriteSendsNothingAndLeavesTheStreamUsable) {
  auto [a, b] = stream_pair();
  // The string alone fills the limit. The envelope around it adds 46 bytes: 43 up to and including
  // the colon after "payload", two quotes and the closing brace.
  json::Value payload(std::string(kMaxFrameLen, 'x'));
  auto r = write_frame(a, Envelope::make("k", std::move(payload)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(r.error().message, "frame too large: " + std::to_string(kMaxFrameLen + 46) + " bytes");
  // Had even the header of the refused frame gone out, the reader would take those bytes for the
  // start of the next frame, and "after" would not read back.
  ASSERT_TRUE(write_frame(a, Envelope::make("after", json::Value())).ok());
  auto next = read_frame(b);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->kind, "after");
}

// The frames are small enough for the socket to hold all three, so one thread can write them all
// before it reads any. Kind and payload both carry the index, so a swapped or repeated frame fails
// the comparison.
TEST(Frame, WrittenFramesReadBackInOrder) {
  auto [a, b] = stream_pair();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_frame(a, Envelope::make("k" + std::to_string(i), json::Value::uint(i))).ok());
  }
  for (int i = 0; i < 3; ++i) {
    auto e = read_frame(b);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, Envelope::make("k" + std::to_string(i), json::Value::uint(i)));
  }
}

// One reader and one writer kept across frames whose sizes go up and down, past the size at
// which their buffers are given back: every frame reads back whole, none sees a leftover of
// the one before.
TEST(Frame, KeptBuffersCarryNothingOverBetweenFrames) {
  auto [a, b] = stream_pair();
  // Large sizes are followed by small ones and by an empty one, the order in which stale bytes in
  // a kept buffer would show.
  const size_t sizes[] = {3000, 10, 2'000'000, 0, 70'000, 1, 2'000'000, 5};
  std::thread writer([&, &a = a] {
    FrameWriter frames;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      // Each frame has its own fill letter, 'a' for the first and 'h' for the eighth, so bytes
      // left from another frame differ even between the two of 2,000,000 bytes.
      auto payload = json::Value(std::string(sizes[i], static_cast<char>('a' + i)));
      ASSERT_TRUE(frames.write(a, Envelope::make("k" + std::to_string(i), payload)).ok());
    }
  });
  FrameReader frames;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto e = frames.read(b);
    ASSERT_TRUE(e.ok()) << i << ": " << e.error().message;
    EXPECT_EQ(*e, Envelope::make("k" + std::to_string(i),
                                 json::Value(std::string(sizes[i], static_cast<char>('a' + i)))));
  }
  writer.join();
}

// Frames that arrive several to a write, or a byte at a time, read back one by one through a
// reader that reads ahead; one that does not leaves the stream just after its frame.
TEST(Frame, ReadingAheadSplitsWhatArrivedIntoFrames) {
  std::string three;
  for (int i = 0; i < 3; ++i)
    three += *encode_frame(Envelope::make("k" + std::to_string(i), json::Value::uint(i)));
  {
    auto [a, b] = stream_pair();
    // All three frames are in the socket before the first read, so one read may bring in more than
    // one. The same reader must serve all three calls, because what it read ahead is in its own
    // buffer and no longer in the stream.
    put_bytes(a, three);
    FrameReader frames;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames.read(b)->kind, "k" + std::to_string(i));
  }
  {
    auto [a, b] = stream_pair();
    // One byte per write lets a read end anywhere, inside a length prefix as well as inside a
    // body.
    std::thread writer([&, &a = a] {
      for (char c : three) put_bytes(a, std::string(1, c));
    });
    FrameReader frames;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames.read(b)->kind, "k" + std::to_string(i));
    writer.join();
  }
  {
    // Behind a frame larger than the buffer a reader keeps, the next ones come with it.
    auto [a, b] = stream_pair();
    const std::string big =
        *encode_frame(Envelope::make("big", json::Value(std::string(3 << 20, 'x'))));
    // The big payload is 3 << 20, or 3,145,728 bytes, so the write needs a reader on the other
    // side to finish.
    std::thread writer([&, &a = a] { put_bytes(a, big + three); });
    FrameReader frames;
    EXPECT_EQ(frames.read(b)->kind, "big");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames.read(b)->kind, "k" + std::to_string(i));
    writer.join();
  }
  {
    auto [a, b] = stream_pair();
    put_bytes(a, three);
    // Three readers take turns on one stream, which works because each stops at the end of its
    // frame. One that read ahead here could take k2 into its buffer, and the last read_frame would
    // not find it.
    EXPECT_EQ(read_frame(b)->kind, "k0");
    FrameReader exact(FrameReader::ReadAhead::No);
    EXPECT_EQ(exact.read(b)->kind, "k1");
    EXPECT_EQ(read_frame(b)->kind, "k2");
  }
}

// A frame whose start came with the one before it is bounded by the frame time-out like one
// that begins on its own.
TEST(Frame, APartFrameLeftByTheLastReadIsBoundedByTheFrameTimeOut) {
  auto [a, b] = stream_pair();
  const std::string first = *encode_frame(Envelope::make("first", json::Value()));
  // The second header promises ten body bytes and only one follows. As a stays open, the other
  // nine are late, not cut off, and the result is TimedOut instead of UnexpectedEof.
  put_bytes(a, first + header(10) + "{");
  FrameReader frames(std::chrono::milliseconds(20));
  EXPECT_EQ(frames.read(b)->kind, "first");
  auto stalled = frames.read(b);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind, IoKind::TimedOut);
}

// Records written straight into the frame give the bytes of their Envelope's frame.
TEST(Frame, RecordsWrittenDirectlyMatchTheirEnvelopes) {
  // Sends the record by the direct path and compares it with the frame built through a
  // json::Value. Reading just the expected number of bytes is enough: a longer or shorter body
  // would already differ in the length prefix.
  auto check = [](std::string_view kind, const auto& record) {
    auto [a, b] = stream_pair();
    FrameWriter frames;
    ASSERT_TRUE(frames.write_record(a, kind, record).ok());
    const std::string expected = *encode_frame(Envelope::make(kind, json::to_value(record)));
    std::string got(expected.size(), '\0');
    ASSERT_TRUE(b.read_exact(got.data(), got.size()).ok());
    EXPECT_EQ(got, expected) << kind;
  };
  check(NetStreamSendReq::kind, NetStreamSendReq{7, "AAEC", 18446744073709551615u, true});
  check(NetStreamSendReq::kind, NetStreamSendReq{7, "", std::nullopt, false});
  // The argument holds quotes, which JSON must escape, and the byte 0xff, which is not valid
  // UTF-8, so both paths have to treat such text alike. The next check puts a quote in the kind
  // itself.
  check(SpawnReq::kind,
        SpawnReq{"sh", {"-c", "echo \"\xff\""}, 24, 80, "e", "/", {{"B", "1"}, {"A", ""}}, {}});
  check("k\"ind", SubscribedReply{3, SubscribeBusyControlled{"x"}});
  check(ResizeReq::kind, ResizeReq{1, 0, 65535});
}

// ---- the handshake ----------------------------------------------------------------------------

std::string expect_from(std::string_view body) {
  // Returns "ok" or the refusal's text, so the table can hold both. The frame is fully written
  // before expect_hello reads, and each call gets a fresh pair, so no case sees bytes of another.
  auto [a, b] = stream_pair();
  put_bytes(a, frame_bytes(body));
  auto r = expect_hello(b, Role::Brain);
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind, IoKind::InvalidData) << body;
  return r.error().message;
}

// Cases with two faults show the order: version 0 with role broker reports the version, so that is
// tested before the role. The version that counts is the payload's, not the envelope's: 9 outside
// with 2 inside passes, as does any listed version of at least 1.
TEST(Hello, ListenerChecksInOrder) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
       "ok"},
      {R"({"protocol_version":9,"kind":"hello","payload":{"protocol_version":2,"role":"brain"}})",
       "ok"},
      {R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", "ok"},
      {R"({"protocol_version":1,"kind":"Hello","payload":{"protocol_version":1,"role":"brain"}})",
       "expected hello frame, got kind Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})",
       "missing field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(expect_from(c.body), c.expected) << c.body;
}

TEST(Hello, SentAsTheFirstFrameAndNeverAnswered) {
  auto [client, listener] = stream_pair();
  ASSERT_TRUE(send_hello(client, Role::Brain).ok());
  ASSERT_TRUE(write_frame(client, Envelope::make("sessions", json::Value())).ok());
  // Both frames are already waiting, so expect_hello must take its own and no more; otherwise the
  // request could not be read from the stream below.
  auto hello = expect_hello(listener, Role::Brain);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, Hello::make(Role::Brain));
  auto request = read_frame(listener);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->kind, "sessions");
  // The listener wrote nothing back.
  char byte = 0;
  // A deadline of now makes the read return at once with whatever is there. TimedOut therefore
  // means that no byte was waiting and that the connection had not ended.
  auto nothing = client.read_some(&byte, 1, std::chrono::steady_clock::now());
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace qel::daemon
