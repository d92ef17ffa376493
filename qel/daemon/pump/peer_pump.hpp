#pragma once
// The peer pump: the loop with its steps in their fixed order (registry, notification, sync,
// update), run on a thread of its own as a brain client of the local broker until its stop flag
// is set. See pump_loop.hpp for the loop and when it ends.

#include <atomic>
#include <memory>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/pump/peer_dial.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_loop.hpp"
#include "qel/daemon/pump/sync_step.hpp"

namespace qel::daemon {

class RegistryHost;

// The four steps in their fixed order. The registry host is shared with the daemon's
// dispatcher; this node's id is its node id. The conflict sink is told the report of every
// branch pull.
PumpSteps peer_pump_steps(const std::shared_ptr<RegistryHost>& registry, const PumpPaths& paths,
                          const PumpSchedule& schedule, SyncConflictSink conflict_sink,
                          const PumpOptions& options);

// The loop with those steps.
IoStatus run_peer_pump(const BrokerSocket& broker_socket, std::shared_ptr<RegistryHost> registry,
                       const PumpPaths& paths, PeerAddrResolver resolver,
                       const PumpSchedule& schedule, SyncConflictSink conflict_sink,
                       const std::atomic<bool>& stop, const PumpOptions& options = {});

}  // namespace qel::daemon
