#pragma once
// The daemon's assembly of its inbound side: the route table with every peer-service host this
// daemon has, each reading the stores of the data home it is given. The hosts that
// move sessions to rest or back (registry feed, rest, attach) share one set of rest states,
// whose shell cascade goes to the same shell host that serves shell links: a suspend closes the
// session's online shells and a wake relaunches its offline persistent ones.

#include <memory>

#include "qel/base/logger.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/shell/shellhost.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

struct DaemonRouteDeps {
  LoggerPtr logger;  // standard error when none; also where SHELL_CASCADE_WARN lines go
  // Relinks, commands and drives the shells that peers reach over shell links, and closes or
  // relaunches a session's shells when it moves to rest or back; none: a host that reaches
  // shells through `broker`, the running daemon being this one.
  std::shared_ptr<ShellHost> shells;
  // The broker socket (and its folder, where the hubs' sockets lie too) of the daemon these
  // routes serve; the data home's own names when it names none.
  BrokerSocket broker;
};

// The hosts serve the sessions and stores of `home`.
InboundRoutes daemon_inbound_routes(const DaemonRouteDeps& deps, const store::DataHome& home);

}  // namespace qel::daemon
