#pragma once
// Checks on the offsets and lengths that peers send in chunked records (releases, bundles,
// transfers), done before anything is allocated, written or compared: an offset plus a length
// that wraps around, or that reaches past what the receiver is willing to hold, is refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::net {

// Senders cut their data into chunks of this many bytes (the last one shorter).
inline constexpr uint64_t kChunkBytes = 65536;

// The most a receiver accepts in one exchange, by what it receives.
inline constexpr uint64_t kMaxArtifactBytes = uint64_t{1} << 30;  // a release artifact
inline constexpr uint64_t kMaxBundleBytes = uint64_t{1} << 30;    // a git bundle of branches
inline constexpr uint64_t kMaxTransferBytes = uint64_t{4} << 30;  // one transferred file

struct PlacedChunk {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;

  uint64_t end() const { return offset + bytes.size(); }
};

// Decodes a chunk's base64 and checks that its bytes fit inside [0, max_total).
Result<PlacedChunk, std::string> place_chunk(uint64_t offset, std::string_view data_b64,
                                             uint64_t max_total);

// The same check on a chunk already decoded, of `size` bytes at `offset`.
qel::Status<std::string> check_chunk_bounds(uint64_t offset, uint64_t size, uint64_t max_total);

// Checks a declared total (push, done) against the limit.
Result<uint64_t, std::string> check_total(uint64_t total, uint64_t max_total);

}  // namespace qel::net
