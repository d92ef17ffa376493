#pragma once
// Chunks of a push that arrived ahead of the bytes before them. A received file only ever grows
// by bytes that arrived: a chunk written past the file's end would leave a hole that reads back
// as zeros nobody sent (a one-byte chunk could make a file of gigabytes), and the commit, which
// goes by length, could not tell the hole from data. So a chunk beyond the end waits here, in
// memory, until the gap before it is filled on the same stream. What still waits when the
// stream ends is dropped: the file keeps only what was written in order, and the peer sends the
// rest again. The wait is bounded: a chunk may reach at most kMaxWaitingBytes past the file's
// end, and at most that many bytes wait in all, however the chunks overlap.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/net/records/chunks.hpp"

namespace qel::daemon {

inline constexpr uint64_t kMaxWaitingBytes = uint64_t{1} << 20;  // sixteen whole chunks

class WaitingChunks {
 public:
  // Whether `size` bytes at `offset`, beyond `end` (the file's length), may wait; else the
  // refusal "chunk at offset {} reaches past the limit of {} bytes ({} bytes past the {}
  // received)" or "chunk at offset {} would make more than {} bytes wait for earlier ones".
  Status<std::string> check(uint64_t end, uint64_t offset, uint64_t size) const;

  // Keeps a checked chunk until the file reaches it; one waiting at the same offset is replaced.
  void hold(net::PlacedChunk chunk);

  // The waiting chunk of the lowest offset, taken out, when it begins at or before `end`;
  // nothing while the gap before every waiting chunk is still open.
  std::optional<net::PlacedChunk> take_reached(uint64_t end);

  // The bytes held, counted chunk by chunk.
  uint64_t bytes() const { return bytes_; }

 private:
  std::map<uint64_t, std::vector<uint8_t>> chunks_;  // by offset
  uint64_t bytes_ = 0;
};

}  // namespace qel::daemon
