#include "qel/daemon/protocol/msg_net_stream.hpp"

#include "qel/base/base64.hpp"

namespace qel::daemon {

Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq,
                                  std::span<const uint8_t> bytes) {
  // A chunk may be 64 KiB: its text is moved into place, not copied through the record.
  json::Value payload = to_payload(NetStreamData{stream_id, seq, {}});
  payload.find("data_b64")->as_string() = b64_encode(bytes);
  return Envelope::make(NetStreamData::kind, std::move(payload));
}

Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq) {
  return Envelope::make(NetStreamEof::kind, to_payload(NetStreamEof{stream_id, next_seq}));
}

Envelope net_presence_event_envelope(const NetPresenceEvent& event) {
  return Envelope::make(NetPresenceEvent::kind, to_payload(event));
}

}  // namespace qel::daemon
