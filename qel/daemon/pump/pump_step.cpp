#include "qel/daemon/pump/pump_step.hpp"

namespace qel::daemon {

IoStatus PumpPeerLink::send_on_fresh_stream(std::span<const uint8_t> bytes) {
  NetStreamOpened opened = QEL_TRY(broker.net_stream_open(conn_id, std::nullopt));
  QEL_TRY(broker.net_stream_send(opened.stream_id, bytes, std::nullopt, true));
  return {};
}

IoStatus PumpPeerLink::send_on_fresh_stream(std::string_view text) {
  return send_on_fresh_stream(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qel::daemon
