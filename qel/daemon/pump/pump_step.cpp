#include "qel/daemon/pump/pump_step.hpp"

namespace qel::daemon {

IoStatus PumpPeerLink::send_on_fresh_stream(std::span<const uint8_t> bytes) {
  NetStreamOpened opened = QEL_TRY(broker.net_stream_open(conn_id, std::nullopt));
  // Nothing here reads the peer's side of the stream, but the network host lets a stream go
  // only once its end has reached a reader: unread, every pushed stream would stay in its table
  // for the life of the connection and after. This link follows the stream, and the end, when
  // the peer sends it, is passed over among the link's other events.
  QEL_TRY(broker.net_stream_subscribe(opened.stream_id, 0));
  QEL_TRY(broker.net_stream_send(opened.stream_id, bytes, std::nullopt, true));
  return {};
}

IoStatus PumpPeerLink::send_on_fresh_stream(std::string_view text) {
  return send_on_fresh_stream(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qel::daemon
