#pragma once
// Registry feed intake: a peer's pump sends this node its registry rows and node labels, one
// record per line, on a stream the dispatcher routes here. Each batch of records (what one
// chunk of the stream completes) goes to the registry host with the sender as the node heard
// from; label updates before row updates. When a row update shows an endpoint newly active on
// another node and this node hosts a session of that name, the session is shifted to rest.
//
// Nothing is written back on the stream.

#include <memory>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/lifecycle/resting.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

// Reads the stream to its end. The summary "registry feed: {} record(s)" counts every record
// handed to the registry host, whatever became of it; a broker error event or a failed link ends
// the feed with that error (batches applied before it stay applied). Shifted endpoint ids are
// chosen by the peer: one that is no session name is skipped. A failed shift is logged as
// "REST_SHIFT_FAIL:{endpoint}:{error}" and the feed goes on.
// The membership and session directories are those of `home`.
IoResult<std::string> serve_registry_feed(InboundStream& stream, const std::string& remote,
                                          const store::DataHome& home, RegistryHost& registry,
                                          RestStates& rest, Logger& logger);

// The dispatcher's handler of the registry feed route: the feed served with the call's registry
// host and logger; Served with the summary, or Failed with the error's text.
InboundHandler registry_feed_handler(std::shared_ptr<RestStates> rest);

}  // namespace qel::daemon
