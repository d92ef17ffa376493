#pragma once
// Frames of the local broker protocol: a 4-byte big-endian body length, then the body, one
// Envelope as compact JSON. No magic, no checksum, nothing between frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

// A body of exactly this many bytes is allowed; one more is refused, reading or writing.
inline constexpr uint32_t kMaxFrameLen = 0x1000000;
inline constexpr std::size_t kFrameHeaderLen = 4;

// InvalidData "frame too large: {len} bytes".
IoError frame_too_large(uint64_t len);

// The announced body length, InvalidData "frame too large: {} bytes" above kMaxFrameLen.
IoResult<uint32_t> frame_body_length(const std::array<uint8_t, kFrameHeaderLen>& header);

// The whole frame (header and body); InvalidData "frame too large: {} bytes" when the body
// would exceed kMaxFrameLen.
IoResult<std::string> encode_frame(const Envelope& envelope);

// Reads one frame (FrameReader keeps its buffer for the next one). A stream that ends anywhere,
// also cleanly between two frames, is UnexpectedEof. A length above the limit fails before any body
// byte is read; the stream is then inside the unread body and must not be read again.
// A deadline bounds the whole frame (TimedOut once it passes).
IoResult<Envelope> read_frame(const platform::LocalStream& stream,
                              Deadline deadline = {});

// Writes one frame in a single write (FrameWriter keeps its buffer for the next one). A frame that
// is too large writes nothing and leaves the stream usable; after any other failure part of a frame
// may be on the stream.
IoStatus write_frame(const platform::LocalStream& stream, const Envelope& envelope);

}  // namespace qel::daemon
