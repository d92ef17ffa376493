// The input is a byte stream of frames as a broker or a client might receive it. Whatever the
// decoder accepts must write back to a frame that decodes to the same Envelope, and every
// catalogue record read from a payload must write back to the same record.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qel/daemon/client/brain_event.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/hello.hpp"

namespace {

using namespace qel::daemon;

template <class T>
void check_record(const qel::json::Value& payload) {
  auto record = read_record<T>(payload);
  if (!record) return;
  auto again = read_record<T>(to_payload(*record));
  if (!again || !(*again == *record)) std::abort();
}

template <class... T>
void check_records(const qel::json::Value& payload) {
  (check_record<T>(payload), ...);
}

void check_envelope(const Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) return;  // only a payload grown past the limit by escaping can do this
  auto back = envelope_from_body(std::string_view(*frame).substr(kFrameHeaderLen));
  if (!back || !(*back == envelope)) std::abort();
  check_records<Hello, SpawnReq, Spawned, SubscribeReq, SubscribedReply, InputReq, ResizeReq,
                KillReq, OutputEvent, ExitEvent, SizeEvent, AppliedEvent, DisplacedEvent,
                SessionsReply, NetDialReq, NetDialed, NetStreamOpened, NetStreamSendReq, NetSent,
                NetStatusReply, NetStreamsReply, NetStreamSubscribeReq, NetStreamData,
                NetPresenceEvent, PairJoinReq, PairJoinReply>(envelope.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (size - pos >= kFrameHeaderLen) {
    std::array<uint8_t, kFrameHeaderLen> header;
    std::memcpy(header.data(), data + pos, header.size());
    pos += header.size();
    auto len = frame_body_length(header);
    if (!len) {
      if (len.error().kind != qel::IoKind::InvalidData) std::abort();
      return 0;  // the stream is not read past a refused length
    }
    if (size - pos < *len) return 0;
    std::string_view body(reinterpret_cast<const char*>(data + pos), *len);
    pos += *len;
    auto envelope = envelope_from_body(body);
    if (!envelope) {
      if (envelope.error().kind != qel::IoKind::InvalidData) std::abort();
      continue;  // a bad body still ends on a frame boundary
    }
    check_envelope(*envelope);
  }
  return 0;
}
