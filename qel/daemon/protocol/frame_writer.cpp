/*
 * Builds one frame at a time as text in the member buffer. begin lays down a blank header and the
 * envelope up to its payload, one JSON value is appended, and finish closes the object, fills in
 * the length and sends it.
 */
#include "qel/daemon/protocol/frame_writer.hpp"

#include "qel/base/byte_order.hpp"
#include "qel/daemon/protocol/frame.hpp"

namespace qel::daemon {
namespace {

// A buffer grown by one rare large frame is given back rather than held for the connection's
// whole life.
constexpr std::size_t kKeptCapacity = 1 << 20;

}  // namespace

IoStatus FrameWriter::write(const platform::LocalStream& stream, const Envelope& envelope) {
  begin(envelope.kind);
  json::Writer w(frame_);
  w.value(envelope.payload);
  return finish(stream);
}

void FrameWriter::begin(std::string_view kind) {
  frame_.assign(kFrameHeaderLen, '\0');
  frame_ += "{\"protocol_version\":";
  frame_ += std::to_string(kProtocolVersion);
  frame_ += ",\"kind\":";
  json::append_escaped(frame_, kind);
  frame_ += ",\"payload\":";
}

IoStatus FrameWriter::finish(const platform::LocalStream& stream) {
  frame_ += '}';
  const std::size_t len = frame_.size() - kFrameHeaderLen;
  IoStatus status;
  // An oversized frame is refused before any byte goes out, so the stream is still at a frame
  // boundary.
  if (len > kMaxFrameLen) {
    status = Err{frame_too_large(len)};
  } else {
    // The length leaves out the header and is known only now, so it overwrites the zero bytes that
    // begin reserved.
    store_u32_be(frame_.data(), static_cast<uint32_t>(len));
    status = stream.write_all(frame_);
  }
  // Swapping with an empty string gives the memory back; clear() would normally keep the capacity.
  if (frame_.capacity() > kKeptCapacity) std::string().swap(frame_);
  return status;
}

}  // namespace qel::daemon
