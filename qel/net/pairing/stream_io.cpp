/*
 * Loops over partial stream reads until a buffer is full or the stream ends, with one absolute
 * deadline covering the whole loop.
 */
#include "qel/net/pairing/stream_io.hpp"

#include <cstring>

namespace qel::net {

IoStatus read_exact(QuicStream& stream, std::span<uint8_t> out,
                    std::chrono::steady_clock::time_point deadline) {
  size_t have = 0;
  while (have < out.size()) {
    // Asks only for what is still missing, as the copy below relies on the piece fitting.
    auto piece = stream.read(out.size() - have, deadline);
    if (!piece.ok()) return Err{std::move(piece).error()};
    if (piece->empty()) return Err{IoError::make(IoKind::UnexpectedEof, "stream ended early")};
    std::memcpy(out.data() + have, piece->data(), piece->size());
    have += piece->size();
  }
  return {};
}

IoResult<std::vector<uint8_t>> read_to_end(QuicStream& stream, size_t max,
                                           std::chrono::steady_clock::time_point deadline) {
  std::vector<uint8_t> out;
  for (;;) {
    // Asks for one byte beyond the limit: with max 10 and 10 bytes held it requests 1, and an
    // empty piece means exactly 10.
    auto piece = stream.read(max + 1 - out.size(), deadline);
    if (!piece.ok()) return Err{std::move(piece).error()};
    if (piece->empty()) return out;
    out.insert(out.end(), piece->begin(), piece->end());
    if (out.size() > max)
      return Err{IoError::make(IoKind::InvalidData, "more than " + std::to_string(max) + " bytes")};
  }
}

}  // namespace qel::net
