#include "qel/net/host/meet_responder.hpp"

#include "qel/base/byte_writer.hpp"
#include "qel/net/quic/alpn.hpp"

namespace qel::net {
namespace {

using Clock = std::chrono::steady_clock;
// Waits are sliced so that a closed endpoint is noticed; nothing here has a time bound of
// its own, as the meet host retires the endpoint when its step ends.
constexpr auto kSlice = std::chrono::milliseconds(200);

MeetError protocol(std::string step, const std::string& cause) {
  return MeetError{MeetError::Kind::Protocol, {}, step + ": " + cause};
}

}  // namespace

std::vector<uint8_t> meet_reply_frame(const NetAddr& addr) {
  ByteWriter w;
  w.field(net_addr_to_json(addr));
  return w.take();
}

Result<void, MeetError> serve_meet_probes(QuicEndpoint& meet, const NetAddr& announce) {
  std::shared_ptr<QuicConnection> conn;
  while (!conn) {
    if (meet.is_closed())
      return Err{
          MeetError{MeetError::Kind::Endpoint, EndpointError::bind("meet endpoint closed"), {}}};
    if (auto next = meet.accept(Clock::now() + kSlice)) conn = *next;
  }
  // The handshake is complete once the endpoint hands the connection over.
  std::unique_ptr<QuicStream> stream;
  while (!stream) {
    auto next = conn->accept_stream(Clock::now() + kSlice);
    if (next.ok()) {
      stream = std::move(*next);
    } else if (next.error().kind != IoKind::TimedOut) {
      return Err{protocol("accept_bi", next.error().message)};
    }
  }
  size_t probe = 0;
  for (;;) {
    auto piece = stream->read(kMaxMeetProbe + 1 - probe, Clock::now() + kSlice);
    if (!piece.ok()) {
      if (piece.error().kind == IoKind::TimedOut && !conn->is_closed()) continue;
      return Err{protocol("read probe", piece.error().message)};
    }
    if (piece->empty()) break;
    probe += piece->size();
    if (probe > kMaxMeetProbe) {
      conn->close();
      return Err{protocol("read probe", "probe longer than 4096 bytes")};
    }
  }
  auto frame = meet_reply_frame(announce);
  auto far_future = Clock::now() + std::chrono::hours(1);
  if (auto w = stream->write(frame, far_future); !w.ok())
    return Err{protocol("write addr", w.error().message)};
  if (auto f = stream->finish(far_future); !f.ok())
    return Err{protocol("finish", f.error().message)};
  while (!conn->wait_closed(Clock::now() + kSlice))
    if (meet.is_closed()) break;
  return {};
}

}  // namespace qel::net
