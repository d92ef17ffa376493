#include "qel/daemon/broker/conn_writer.hpp"

#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/msg_events.hpp"

namespace qel::daemon {

Frame make_frame(const Envelope& envelope) {
  auto encoded = encode_frame(envelope);
  if (encoded) return std::make_shared<const std::string>(std::move(*encoded));
  auto fallback = encode_frame(record_envelope(ErrorEvent{encoded.error().message}));
  return std::make_shared<const std::string>(fallback ? std::move(*fallback) : std::string());
}

IoStatus ConnWriter::write(const Envelope& envelope) {
  std::lock_guard lock(mu_);
  return write_frame(stream_, envelope);
}

IoStatus ConnWriter::write(const Frame& frame) {
  std::lock_guard lock(mu_);
  return stream_.write_all(*frame);
}

void send_envelope(ConnWriter& writer, const Envelope& envelope) {
  (void)writer.write(envelope);
}

void send_error(ConnWriter& writer, std::string_view message) {
  send_envelope(writer, record_envelope(ErrorEvent{std::string(message)}));
}

}  // namespace qel::daemon
