#pragma once
// One periodic exchange of the peer pump (registry rows, notifications, context branches,
// releases) and what it is handed: the stores read once per pass, and, per peer, the pump's
// broker link with the connection to that peer.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/sync/sync_access.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/epoch.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon {

// The membership stores as one pass read them; a missing or malformed file is an empty store.
// Read-only for the steps.
struct PumpPass {
  store::SubnetStore subnets;
  SyncAccessView view;                // the same subnets, the roster and the visibility store
  store::AttachmentStore attachment;  // the detached subnets
};

// The pump's link to one peer for the steps of one pass.
class PumpPeerLink {
 public:
  PumpPeerLink(BrainConn& broker, store::EpochCounter& ops, uint64_t conn_id)
      : broker(broker), ops(ops), conn_id(conn_id) {}

  BrainConn& broker;
  store::EpochCounter& ops;  // pump-ops.json
  uint64_t conn_id;          // the broker's connection to the peer

  // Opens a new stream on the connection and sends the bytes on it, finishing it. The send is
  // not acknowledged: the first error is a failed open or a send the broker was not handed.
  // The link follows the stream, so the peer's end reaches a reader and the stream can leave
  // the network host's table.
  IoStatus send_on_fresh_stream(std::span<const uint8_t> bytes);
  IoStatus send_on_fresh_stream(std::string_view text);
  // The next operation id, on disk before it is returned, so ids stay unique across restarts.
  IoResult<uint64_t> pump_next_op_id() { return ops.next(); }
};

class PumpStep {
 public:
  virtual ~PumpStep() = default;

  // Constant for the step's life.
  virtual std::chrono::milliseconds period() const = 0;
  // Whether the step must run at this turn whatever its period says. Called exactly once per
  // turn: it may consume a trigger file.
  virtual bool forced_now() = 0;
  // Once per pass that runs the step, before any peer. Reports its own problems.
  virtual void prepare(const PumpPass& pass) = 0;
  // The step's work for one peer of one subnet.
  virtual IoStatus run_for_peer(PumpPeerLink& link, const std::string& subnet,
                                const std::string& peer, const PumpPass& pass) = 0;
};

}  // namespace qel::daemon
