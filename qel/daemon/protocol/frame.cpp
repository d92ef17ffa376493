/*
 * Encodes frames and checks their length, with one size limit for both directions, and offers
 * single reads and writes through a temporary FrameReader or FrameWriter.
 */
#include "qel/daemon/protocol/frame.hpp"

#include "qel/base/byte_order.hpp"
#include "qel/daemon/protocol/frame_reader.hpp"
#include "qel/daemon/protocol/frame_writer.hpp"

namespace qel::daemon {

IoError frame_too_large(uint64_t len) {
  return IoError::make(IoKind::InvalidData, "frame too large: " + std::to_string(len) + " bytes");
}

IoResult<uint32_t> frame_body_length(const std::array<uint8_t, kFrameHeaderLen>& header) {
  const uint32_t len = load_u32_be(header.data());
  if (len > kMaxFrameLen) return Err{frame_too_large(len)};
  return len;
}

IoResult<std::string> encode_frame(const Envelope& envelope) {
  std::string frame;
  frame.reserve(128);
  // Holds the header's place until the body length is known; a 300-byte body makes it 00 00 01 2C.
  frame.append(kFrameHeaderLen, '\0');
  append_envelope_json(frame, envelope);
  const std::size_t len = frame.size() - kFrameHeaderLen;
  if (len > kMaxFrameLen) return Err{frame_too_large(len)};
  store_u32_be(frame.data(), static_cast<uint32_t>(len));
  return frame;
}

// Reading ahead is off because the reader is gone on return, and bytes taken past the frame would
// go with it.
IoResult<Envelope> read_frame(const platform::LocalStream& stream, Deadline deadline) {
  return FrameReader(FrameReader::ReadAhead::No).read(stream, deadline);
}

IoStatus write_frame(const platform::LocalStream& stream, const Envelope& envelope) {
  return FrameWriter().write(stream, envelope);
}

}  // namespace qel::daemon
