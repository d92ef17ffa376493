/*
 * Builds the pump's table of steps and runs the loop over it. run_peer_pump gets the table from
 * peer_pump_steps, gives it to run_pump_loop on the calling thread, and returns when the loop
 * does.
 */
#include "qel/daemon/pump/peer_pump.hpp"

#include "qel/daemon/pump/notif_step.hpp"
#include "qel/daemon/pump/registry_step.hpp"
#include "qel/daemon/pump/update_step.hpp"
#include "qel/daemon/registry/registry_host.hpp"

namespace qel::daemon {

PumpSteps peer_pump_steps(const std::shared_ptr<RegistryHost>& registry, const PumpPaths& paths,
                          const PumpSchedule& schedule, SyncConflictSink conflict_sink,
                          const PumpOptions& options) {
  const LoggerPtr logger = or_stderr(options.logger);
  PumpSteps steps;
  // Position here is the run order for a peer, and an error ends that peer's walk: a failed sync
  // holds back the update step, but the registry rows have already been handled.
  steps.push_back(std::make_unique<RegistryStep>(registry, paths, schedule, logger, options.wall));
  steps.push_back(std::make_unique<NotifStep>(paths, schedule));
  steps.push_back(std::make_unique<SyncStep>(registry, paths, schedule, std::move(conflict_sink)));
  steps.push_back(std::make_unique<UpdateStep>(registry, paths, schedule, logger, options.wall));
  return steps;
}

IoStatus run_peer_pump(const BrokerSocket& broker_socket, std::shared_ptr<RegistryHost> registry,
                       const PumpPaths& paths, PeerAddrResolver resolver,
                       const PumpSchedule& schedule, SyncConflictSink conflict_sink,
                       const std::atomic<bool>& stop, const PumpOptions& options) {
  PumpSteps steps =
      peer_pump_steps(registry, paths, schedule, std::move(conflict_sink), options);
  return run_pump_loop(broker_socket, registry->node_id(), paths, resolver, std::move(steps),
                       stop, options);
}

}  // namespace qel::daemon
