#include "qel/daemon/protocol/msg_events.hpp"

#include "qel/base/base64.hpp"

namespace qel::daemon {

Envelope output_event_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes) {
  // The record gives the keys and their order; the ~11 KB text is then moved into place
  // rather than copied through the record.
  json::Value payload = to_payload(OutputEvent{session_id, seq, {}});
  payload.find(OutputEvent::kDataKey)->as_string() = b64_encode(bytes);
  return Envelope::make(OutputEvent::kind, std::move(payload));
}

Envelope size_event_envelope(uint64_t session_id, uint16_t rows, uint16_t cols) {
  return record_envelope(SizeEvent{session_id, rows, cols});
}

Envelope applied_event_envelope(uint64_t session_id, uint64_t op_id, bool applied_now) {
  return record_envelope(AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_envelope(uint64_t session_id) {
  return record_envelope(ViewerEvictedEvent{session_id});
}

Envelope displaced_event_envelope(uint64_t session_id, std::string_view label) {
  return record_envelope(DisplacedEvent{session_id, std::string(label)});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return record_envelope(EndpointInjected{std::string(endpoint), delivered});
}

}  // namespace qel::daemon
