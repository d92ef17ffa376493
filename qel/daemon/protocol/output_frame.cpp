/*
 * Writes the JSON text of an output event by hand, base64 included, into one string that becomes
 * the shared frame.
 */
#include "qel/daemon/protocol/output_frame.hpp"

#include <string>

#include "qel/base/base64.hpp"
#include "qel/base/byte_order.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/msg_events.hpp"

namespace qel::daemon {

Frame output_frame(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes) {
  // Built in place behind room for the header: one allocation and no copy of the text.
  std::string frame(kFrameHeaderLen, '\0');
  // Base64 takes 4 characters per started group of 3 bytes, so 4 bytes need 8; the 96 leaves room
  // for the JSON around them.
  frame.reserve(kFrameHeaderLen + 96 + (bytes.size() + 2) / 3 * 4);
  frame += "{\"protocol_version\":";
  frame += std::to_string(kProtocolVersion);
  const auto key = [&](std::string_view name) {
    frame += '"';
    frame += name;
    frame += "\":";
  };
  frame += ",\"kind\":\"";
  frame += OutputEvent::kind;
  frame += "\",\"payload\":{";
  key(OutputEvent::kSessionIdKey);
  frame += std::to_string(session_id);
  frame += ',';
  key(OutputEvent::kSeqKey);
  frame += std::to_string(seq);
  frame += ',';
  key(OutputEvent::kDataKey);
  frame += '"';
  b64_encode_append(frame, bytes);
  frame += "\"}}";
  const std::size_t body_len = frame.size() - kFrameHeaderLen;
  // The limit counts the body without its header; an oversized body is handed to make_frame, which
  // settles the result.
  if (body_len > kMaxFrameLen) return make_frame(output_event_envelope(session_id, seq, bytes));
  // The length is known only now, so the header is filled in last.
  store_u32_be(frame.data(), static_cast<uint32_t>(body_len));
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace qel::daemon
