/*
 * Keeps out-of-order chunks in a map sorted by offset, with a running byte count that hold and
 * take_reached adjust along with it; check changes nothing and must pass before hold, which
 * enforces no limit itself.
 */
#include "qel/daemon/xfer/waiting_chunks.hpp"

namespace qel::daemon {

Status<std::string> WaitingChunks::check(uint64_t end, uint64_t offset, uint64_t size) const {
  auto near = net::check_chunk_bounds(offset, size, end + kMaxWaitingBytes);
  if (!near)
    return Err{near.error() + " (" + std::to_string(kMaxWaitingBytes) + " bytes past the " +
               std::to_string(end) + " received)"};
  const auto same = chunks_.find(offset);
  const uint64_t replaced = same == chunks_.end() ? 0 : same->second.size();
  // A chunk at an offset already held takes the old one's place, so the old size is subtracted
  // first: with 1048576 bytes held, resending a 65536-byte chunk still fits.
  if (bytes_ - replaced + size > kMaxWaitingBytes)
    return Err{"chunk at offset " + std::to_string(offset) + " would make more than " +
               std::to_string(kMaxWaitingBytes) + " bytes wait for earlier ones"};
  return {};
}

void WaitingChunks::hold(net::PlacedChunk chunk) {
  std::vector<uint8_t>& slot = chunks_[chunk.offset];
  bytes_ = bytes_ - slot.size() + chunk.bytes.size();
  slot = std::move(chunk.bytes);
}

std::optional<net::PlacedChunk> WaitingChunks::take_reached(uint64_t end) {
  if (chunks_.empty() || chunks_.begin()->first > end) return std::nullopt;
  auto node = chunks_.extract(chunks_.begin());
  bytes_ -= node.mapped().size();
  return net::PlacedChunk{node.key(), std::move(node.mapped())};
}

}  // namespace qel::daemon
