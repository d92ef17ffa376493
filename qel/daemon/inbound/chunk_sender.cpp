/*
 * Sends a file's or a buffer's bytes over a stream as base64 text, at most `net::kChunkBytes` raw
 * bytes a chunk. Both senders share one encoding step and return the raw byte count. A failed send
 * ends the transfer with its error.
 */
#include "qel/daemon/inbound/chunk_sender.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/net/records/chunks.hpp"

namespace qel::daemon {
namespace {

IoStatus send_one(InboundStream& stream, std::span<const uint8_t> piece, uint64_t offset,
                  const ChunkLine& line, std::string& b64) {
  b64.clear();
  b64_encode_append(b64, piece);
  return stream.send_text(line(offset, b64), false);
}

}  // namespace

IoResult<uint64_t> send_file_chunks(InboundStream& stream, int fd, const ChunkLine& line,
                                    const ChunkProgress& progress) {
  std::vector<uint8_t> buffer(net::kChunkBytes);
  std::string b64;
  uint64_t offset = 0;
  for (;;) {
    // Reading starts at the descriptor's current position, but offsets count from 0. A short read
    // goes out as a smaller chunk: reads of 100 and 50 bytes are sent at 0 and 100, and 150 is
    // returned.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno, "read")};
    }
    if (n == 0) return offset;
    QEL_TRY(send_one(stream, {buffer.data(), static_cast<size_t>(n)}, offset, line, b64));
    offset += static_cast<uint64_t>(n);
    if (progress) progress(offset);
  }
}

IoResult<uint64_t> send_bytes_chunks(InboundStream& stream, std::span<const uint8_t> bytes,
                                     const ChunkLine& line, const ChunkProgress& progress) {
  std::string b64;
  uint64_t offset = 0;
  // Empty input sends no chunk and returns 0.
  while (offset < bytes.size()) {
    const size_t n = std::min<uint64_t>(net::kChunkBytes, bytes.size() - offset);
    QEL_TRY(send_one(stream, bytes.subspan(offset, n), offset, line, b64));
    offset += n;
    if (progress) progress(offset);
  }
  return offset;
}

}  // namespace qel::daemon
