#pragma once
// Bulk data on a peer stream: chunk records of at most net::kChunkBytes raw bytes, standard
// base64 in `data_b64`, each carrying its byte offset. Every family (sync bundles, transfers,
// release artifacts) has chunk and done records of its own; the caller says how to write its
// chunk line, and sends its done record (with finish) after the last chunk.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"

namespace qel::daemon {

// The line of one chunk record: the family's record holding this offset and base64 text.
using ChunkLine = std::function<std::string(uint64_t offset, std::string_view data_b64)>;
// Told the bytes sent so far after every chunk.
using ChunkProgress = std::function<void(uint64_t sent)>;

// Reads the open file from where it stands to its end in reads of net::kChunkBytes, so the file
// is never held whole, and sends each read as one chunk line. Returns the bytes sent; a read
// error or a send error ends it.
IoResult<uint64_t> send_file_chunks(InboundStream& stream, int fd, const ChunkLine& line,
                                    const ChunkProgress& progress = {});

// The same for bytes already in memory.
IoResult<uint64_t> send_bytes_chunks(InboundStream& stream, std::span<const uint8_t> bytes,
                                     const ChunkLine& line, const ChunkProgress& progress = {});

}  // namespace qel::daemon
