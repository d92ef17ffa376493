#include "qel/daemon/protocol/output_frame.hpp"

#include <string>

#include "qel/base/base64.hpp"
#include "qel/base/byte_order.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/msg_events.hpp"

namespace qel::daemon {

Frame output_frame(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes) {
  std::string body;
  body.reserve(96 + (bytes.size() + 2) / 3 * 4);
  body += "{\"protocol_version\":";
  body += std::to_string(kProtocolVersion);
  const auto key = [&](std::string_view name) {
    body += '"';
    body += name;
    body += "\":";
  };
  body += ",\"kind\":\"";
  body += OutputEvent::kind;
  body += "\",\"payload\":{";
  key(OutputEvent::kSessionIdKey);
  body += std::to_string(session_id);
  body += ',';
  key(OutputEvent::kSeqKey);
  body += std::to_string(seq);
  body += ',';
  key(OutputEvent::kDataKey);
  body += '"';
  body += b64_encode(bytes);
  body += "\"}}";
  if (body.size() > kMaxFrameLen) return make_frame(output_event_envelope(session_id, seq, bytes));
  std::string frame(kFrameHeaderLen, '\0');
  frame.reserve(kFrameHeaderLen + body.size());
  store_u32_be(frame.data(), static_cast<uint32_t>(body.size()));
  frame += body;
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace qel::daemon
