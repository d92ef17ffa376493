#pragma once
// One periodic exchange of the peer pump (registry rows, notifications, context branches,
// releases) and what it is handed: the stores read once per pass, and, per peer, the pump's
// broker link with the connection to that peer. Also when a step is due and the peers a pass
// visits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/pump/pump_config.hpp"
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

// subnet.json, visibility.json, and roster.json and attachment.json beside subnet.json (the
// bare names when subnet.json's path has no directory). Never fails.
PumpPass build_pump_pass(const PumpPaths& paths);

struct PassPeer {
  std::string subnet;
  std::string peer;
  bool operator==(const PassPeer&) const = default;
};

// For every subnet in stored order that is not detached, its active roster members other than
// `self`, in roster order. A node sharing two subnets with this one is listed once for each.
std::vector<PassPeer> pass_peers(const PumpPass& pass, std::string_view self);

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

// Due when forced, when it never ran, or when at least `period` has passed since `last_ms`
// (no time when `now_ms` is not later). Equal counts as due; a zero period is always due.
bool step_is_due(std::optional<uint64_t> last_ms, bool forced, uint64_t now_ms,
                 std::chrono::milliseconds period);

struct DueSteps {
  std::vector<bool> mask;  // one per step, in table order
  bool any = false;
};

// Asks every step, in order, forced_now() and then period(): each step's forced_now() is called
// at every turn, also when its period alone makes it due, so a trigger file is consumed at the
// first turn after it appears.
DueSteps due_steps(const std::vector<std::unique_ptr<PumpStep>>& steps,
                   const std::vector<std::optional<uint64_t>>& last_run, uint64_t now_ms);

}  // namespace qel::daemon
