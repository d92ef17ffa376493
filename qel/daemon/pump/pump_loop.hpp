#pragma once
// The peer pump's loop: a brain client of the local broker that, turn by turn, writes its
// heartbeat, works out which steps are due and, when any is, makes one pass over every peer of
// every attached subnet, running the due steps for each. Every network action is a broker
// request on the pump's one link.
//
// A step that fails for one peer is reported ("PUMP_PEER_FAIL:<peer>:<error>"), that peer's
// cached connection is forgotten and its later steps skipped for the pass; the other peers go
// on. The pump ends with an error only when its own broker link fails: it cannot be made, the
// broker does not answer the pump's request within the link's read deadline, or the connection
// ends (broker_link_failure in qel/daemon/client/link_failure.hpp). A peer that stalls inside a
// step, or a git call of a step that outlives its time-out, is a failure of that peer, never the
// pump's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/pump/peer_dial.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_step.hpp"

namespace qel::daemon {

struct PumpOptions {
  // The deadline of every read on the pump's broker link: a broker that does not answer a
  // request of the pump within it has stopped, and the pump ends.
  std::chrono::milliseconds read_timeout{30000};
  ConnectRetry connect_retry;  // 300 attempts, 10 ms apart
  std::chrono::milliseconds idle_sleep{200};
  std::chrono::milliseconds heartbeat_every{5000};
  std::shared_ptr<const Clock> monotonic;  // the steady clock when none
  std::shared_ptr<const Clock> wall;       // the system clock when none (heartbeat values)
  std::function<void(std::chrono::milliseconds)> sleep;  // a real sleep when none
  LoggerPtr logger;                                      // standard error when none
};

// The pump's heartbeat file: the Unix milliseconds of its last write, bare decimal digits. Its
// age tells an outside observer how long the pump has been busy or gone.
// Creates the parent directory and replaces the file atomically with `now_ms`; every error is
// ignored (the next write tries again).
void pump_heartbeat_write(const std::filesystem::path& path, uint64_t now_ms);

using PumpSteps = std::vector<std::unique_ptr<PumpStep>>;

// Runs the steps for one peer in table order where `due` is set; the first error ends the walk.
IoStatus run_due_steps_for_peer(const PumpSteps& steps, const std::vector<bool>& due,
                                PumpPeerLink& link, const std::string& subnet,
                                const std::string& peer, const PumpPass& pass);

// What a peer's result means for the pump: none to go on (a failure is reported and the peer's
// connection forgotten), or the error that ends the pump (the broker link failed; a time-out
// asks the broker whether it still answers, broker_link_failure).
std::optional<IoError> run_step_result(IoStatus result, const std::string& peer,
                                       PumpConnCache& cache, BrainConn& broker, Logger& logger);

// The loop with the given steps (table order), until `stop` reads true at the top of a turn: ok
// then, after finishing the pass in progress. `self` is this node's id.
IoStatus run_pump_loop(const BrokerSocket& broker_socket, const std::string& self,
                       const PumpPaths& paths, const PeerAddrResolver& resolver, PumpSteps steps,
                       const std::atomic<bool>& stop, const PumpOptions& options = {});

}  // namespace qel::daemon
