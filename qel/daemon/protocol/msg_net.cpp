/*
 * Builds the net-dialed envelope from loose values, copying the id text into a record and moving
 * the address, which is taken by value.
 */
#include "qel/daemon/protocol/msg_net.hpp"

#include "qel/daemon/protocol/codec.hpp"

namespace qel::daemon {

Envelope net_dialed_envelope(uint64_t conn_id, std::string_view remote_id_hex,
                             std::optional<uint64_t> op_id, bool applied_now,
                             json::Value remote_addr) {
  // The values are matched to members by position, so this order must follow the declaration of
  // NetDialed.
  NetDialed record{conn_id, std::string(remote_id_hex), op_id, applied_now, std::move(remote_addr)};
  return Envelope::make(NetDialed::kind, to_payload(record));
}

}  // namespace qel::daemon
