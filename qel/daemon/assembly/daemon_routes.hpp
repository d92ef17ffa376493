#pragma once
// The daemon's assembly of its inbound side: the route table with every peer-service host this
// daemon has, each reading the stores of the data home at their default paths.

#include "qel/base/logger.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/lifecycle/resting.hpp"
#include "qel/daemon/shell/shellhost.hpp"

namespace qel::daemon {

struct DaemonRouteDeps {
  LoggerPtr logger;  // standard error when none
  // Closes or relaunches a session's shells when a peer's registry feed moves the session to
  // rest or back; none leaves the shells as they are.
  RestStates::ShellCascade shell_cascade;
  // Relinks, commands and drives the shells that peers reach over shell links; none: a host for
  // this data home's sockets, the running daemon being this one.
  std::shared_ptr<ShellHost> shells;
};

InboundRoutes daemon_inbound_routes(const DaemonRouteDeps& deps);

}  // namespace qel::daemon
