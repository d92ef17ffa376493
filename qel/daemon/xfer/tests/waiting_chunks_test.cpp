// Chunks held until the file reaches them: how far ahead and how much may wait, and the order
// they come back in.

#include "qel/daemon/xfer/waiting_chunks.hpp"

#include <gtest/gtest.h>

namespace qel::daemon {
namespace {

net::PlacedChunk bytes_at(uint64_t offset, size_t size, uint8_t fill = 1) {
  return net::PlacedChunk{offset, std::vector<uint8_t>(size, fill)};
}

TEST(WaitingChunks, HowFarAheadAChunkMayWait) {
  const WaitingChunks none;
  const uint64_t end = 1000;
  const struct {
    uint64_t offset;
    uint64_t size;
    std::string refusal;  // empty: it may wait
  } cases[] = {
      {end + 1, 10, ""},
      {end + kMaxWaitingBytes - 10, 10, ""},
      {end + kMaxWaitingBytes - 10, 11,
       "chunk at offset " + std::to_string(end + kMaxWaitingBytes - 10) +
           " reaches past the limit of " + std::to_string(end + kMaxWaitingBytes) +
           " bytes (1048576 bytes past the 1000 received)"},
      {UINT64_MAX - 1, 4,
       "chunk at offset " + std::to_string(UINT64_MAX - 1) + " reaches past the limit of " +
           std::to_string(end + kMaxWaitingBytes) +
           " bytes (1048576 bytes past the 1000 received)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto checked = none.check(end, c.offset, c.size);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.refusal);
  }
}

TEST(WaitingChunks, TheBytesHeldAreBoundedAndARepeatReplaces) {
  WaitingChunks waiting;
  const uint64_t half = kMaxWaitingBytes / 2;
  waiting.hold(bytes_at(10, half));
  EXPECT_TRUE(waiting.check(0, 20, half).ok());
  waiting.hold(bytes_at(20, half));
  EXPECT_EQ(waiting.bytes(), kMaxWaitingBytes);
  EXPECT_EQ(waiting.check(0, 30, 1).error(),
            "chunk at offset 30 would make more than 1048576 bytes wait for earlier ones");
  // The same offset again takes the place of what waits there.
  EXPECT_TRUE(waiting.check(0, 20, half).ok());
  waiting.hold(bytes_at(20, 5, 2));
  EXPECT_EQ(waiting.bytes(), half + 5);
}

TEST(WaitingChunks, ChunksComeBackInOrderOnceReached) {
  WaitingChunks waiting;
  waiting.hold(bytes_at(300, 10));
  waiting.hold(bytes_at(100, 10));
  waiting.hold(bytes_at(200, 10));
  EXPECT_FALSE(waiting.take_reached(99).has_value());
  std::vector<uint64_t> taken;
  while (auto chunk = waiting.take_reached(250)) taken.push_back(chunk->offset);
  EXPECT_EQ(taken, (std::vector<uint64_t>{100, 200}));
  EXPECT_EQ(waiting.bytes(), 10u);
  auto last = waiting.take_reached(300);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->offset, 300u);
  EXPECT_EQ(last->bytes.size(), 10u);
  EXPECT_EQ(waiting.bytes(), 0u);
}

}  // namespace
}  // namespace qel::daemon
