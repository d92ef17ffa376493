#pragma once
// Exact reads on a QUIC stream, as the framed pairing, meet and proof protocols need them.

#include <cstdint>
#include <span>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/net/quic/quic_stream.hpp"

namespace qel::net {

// Fills `out` completely; the stream ending first is an UnexpectedEof error.
IoStatus read_exact(QuicStream& stream, std::span<uint8_t> out,
                    std::chrono::steady_clock::time_point deadline);

// Everything up to the end of the stream, refused once more than `max` bytes arrived.
IoResult<std::vector<uint8_t>> read_to_end(QuicStream& stream, size_t max,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace qel::net
