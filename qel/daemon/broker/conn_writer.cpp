/*
 * Turns envelopes into encoded frames and puts them on one connection's stream. Both write
 * overloads end in write_bytes, which takes the lock, so encoding is done before it is held. An
 * envelope that cannot be encoded fails before a byte is sent.
 */
#include "qel/daemon/broker/conn_writer.hpp"

#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/msg_events.hpp"

namespace qel::daemon {

Frame make_frame(const Envelope& envelope) {
  auto encoded = encode_frame(envelope);
  if (encoded) return std::make_shared<const std::string>(std::move(*encoded));
  auto fallback = encode_frame(record_envelope(ErrorEvent{encoded.error().message}));
  // If even the error event cannot be encoded, the frame is an empty string, so the pointer is
  // never null.
  return std::make_shared<const std::string>(fallback ? std::move(*fallback) : std::string());
}

IoStatus ConnWriter::write(const Envelope& envelope) {
  auto encoded = encode_frame(envelope);
  if (!encoded) return Err{std::move(encoded).error()};
  return write_bytes(*encoded);
}

IoStatus ConnWriter::write(const Frame& frame) {
  return write_bytes(*frame);
}

IoStatus ConnWriter::write_bytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (broken_)
    return Err{IoError::make(IoKind::BrokenPipe, "connection ended after a stalled write")};
  platform::Deadline deadline;
  // The limit starts once the lock is held, so time spent waiting for another thread's write does
  // not count.
  if (limit_) deadline = std::chrono::steady_clock::now() + *limit_;
  auto written = stream_.write_all(bytes, deadline);
  if (!written && written.error().kind == IoKind::TimedOut) {
    broken_ = true;
    (void)stream_.shutdown(platform::ShutdownHow::Both);
  }
  return written;
}

void send_envelope(ConnWriter& writer, const Envelope& envelope) {
  (void)writer.write(envelope);
}

void send_error(ConnWriter& writer, std::string_view message) {
  send_envelope(writer, record_envelope(ErrorEvent{std::string(message)}));
}

}  // namespace qel::daemon
