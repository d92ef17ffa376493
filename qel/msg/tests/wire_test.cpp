/*
 * Checks the agent frame byte by byte and the parser of agent addresses. Frames are written into
 * one end of a local socket pair and read from the other, then compared with hand-written bytes
 * and with the encoder's output. Oversized lengths and a peer that never reads cover the two ways
 * a write is refused or given up.
 */
#include "qel/msg/wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qel/msg/agent_address.hpp"

namespace qel::msg {
namespace {

// Takes ints so that character literals and values such as 0xC3 can be mixed in one list without
// narrowing errors.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Returns only at end of stream or on an error, so the writing end must be closed first.
std::vector<uint8_t> read_all(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

TEST(MsgFrame, WireBytesTable) {
  // Lengths count bytes, not characters. "ab" with "xyz" gives N = 4 + 2 + 3 = 9, while "é" is two
  // bytes in UTF-8 and gives N = 6.
  const struct {
    std::string header, payload;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"ab", "xyz", bytes({0, 0, 0, 9, 0, 0, 0, 2, 'a', 'b', 'x', 'y', 'z'})},
      {"", "", bytes({0, 0, 0, 4, 0, 0, 0, 0})},
      {"é", "", bytes({0, 0, 0, 6, 0, 0, 0, 2, 0xC3, 0xA9})},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_TRUE(write_msg_frame(pair[0], c.header, c.payload, std::chrono::seconds(1)).ok());
    ::close(pair[0]);
    EXPECT_EQ(read_all(pair[1]), c.wire);
    ::close(pair[1]);
    auto body = encode_msg_frame(c.header, c.payload);
    ASSERT_TRUE(body.ok());
    // The encoder leaves N out, so the first four wire bytes are skipped.
    EXPECT_EQ(*body, std::vector<uint8_t>(c.wire.begin() + 4, c.wire.end()));
  }
}

TEST(MsgFrame, LengthsThatDoNotFitU32AreRefused) {
  static const char one = 'x';
  // Never read: the size check comes first.
  const std::string_view huge(&one, UINT32_MAX - 3);
  auto refused = encode_msg_frame(huge, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoKind::InvalidInput);
  EXPECT_FALSE(encode_msg_frame("", std::string_view(&one, UINT32_MAX)).ok());
}

TEST(MsgFrame, AReaderThatNeverReadsTimesTheWriteOut) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Meant to be far more than the socket buffer holds, so the write cannot finish unread.
  const std::string big(16 << 20, 'm');
  auto status = write_msg_frame(pair[0], "me", big, std::chrono::milliseconds(20));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, IoKind::TimedOut);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(AgentAddress, ParseAndLoopbackTable) {
  const struct {
    const char* text;
    bool parses;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true, true},    {"127.9.9.9:1", true, true},
      {"[::1]:5000", true, true},        {"[::ffff:127.0.0.1]:80", true, true},
      {"10.0.0.1:80", true, false},      {"[2001:db8::1]:80", true, false},
      {"0.0.0.0:80", true, false},       {"localhost:80", false, false},
      {"127.0.0.1", false, false},       {"127.0.0.1:", false, false},
      {"127.0.0.1:65536", false, false}, {"127.0.0.1:+80", false, false},
      {"::1:80", false, false},          {"[::1]80", false, false},
      {"127.1:80", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_agent_address(c.text);
    EXPECT_EQ(address.has_value(), c.parses);
    if (address) {
      EXPECT_EQ(is_loopback(*address), c.loopback);
    }
  }
}

}  // namespace
}  // namespace qel::msg
