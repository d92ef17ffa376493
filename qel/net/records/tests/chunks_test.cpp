// Offsets and lengths from peers are checked before anything uses them.
#include "qel/net/records/chunks.hpp"

#include <gtest/gtest.h>

namespace qel::net {
namespace {

TEST(ChunkBounds, PlaceChunk) {
  struct Case {
    uint64_t offset;
    const char* data_b64;
    uint64_t max_total;
    const char* expected;  // "ok" or the error
  };
  // A chunk fits when its offset plus its decoded length is at most max_total: two bytes at offset
  // 1 end at 3 and pass a limit of 3, while at offset 2 they end at 4 and fail. An empty chunk is
  // still held to the limit by its offset. One byte at UINT64_MAX would wrap round to 0, so the
  // sum can't simply be compared.
  const Case cases[] = {
      {0, "", 0, "ok"},
      {0, "AAE=", 2, "ok"},
      {1, "AAE=", 3, "ok"},
      {2, "AAE=", 3, "chunk at offset 2 reaches past the limit of 3 bytes"},
      {4, "", 3, "chunk at offset 4 reaches past the limit of 3 bytes"},
      {UINT64_MAX, "AA==", UINT64_MAX,
       "chunk at offset 18446744073709551615 reaches past the limit of 18446744073709551615 "
       "bytes"},
      {UINT64_MAX - 1, "AA==", UINT64_MAX, "ok"},
      {0, "AA", 10, "bad chunk data: Invalid padding"},
      {0, "AB==", 10, "bad chunk data: Invalid last symbol 66, offset 1."},
  };
  for (const Case& c : cases) {
    auto r = place_chunk(c.offset, c.data_b64, c.max_total);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), c.expected) << c.offset << c.data_b64;
  }
  auto placed = place_chunk(5, "AAE=", kMaxTransferBytes);
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(placed->bytes, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(placed->end(), 7u);
  // The same check on decoded sizes, wrap-around included.
  EXPECT_TRUE(check_chunk_bounds(3, 0, 3).ok());
  EXPECT_FALSE(check_chunk_bounds(3, 1, 3).ok());
  // As a plain 64-bit sum, 2 + UINT64_MAX wraps to 1, which would pass a limit of 3.
  EXPECT_FALSE(check_chunk_bounds(2, UINT64_MAX, 3).ok());
}

TEST(ChunkBounds, CheckTotal) {
  // A total equal to its limit is accepted and handed back as the value.
  EXPECT_EQ(*check_total(kMaxBundleBytes, kMaxBundleBytes), kMaxBundleBytes);
  EXPECT_EQ(check_total(UINT64_MAX, kMaxArtifactBytes).error(),
            "total of 18446744073709551615 bytes is over the limit of 1073741824 bytes");
}

}  // namespace
}  // namespace qel::net
