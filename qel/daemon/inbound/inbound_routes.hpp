#pragma once
// The table from route to service host that the daemon's assembly fills in, so each host plugs
// in without the dispatcher knowing it. A handler gets the stream already subscribed on a
// broker link of its own (InboundCall::stream) and returns the stream's DispatchOutcome;
// whatever it leaves open, the dispatcher closes after it. A route with no handler is refused.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/json.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/dispatch_outcome.hpp"
#include "qel/daemon/inbound/inbound_route.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/inbound/stream_workers.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

class RegistryHost;

// The directories a daemon's hosts work in; which paths they are is the assembly's choice.
struct DispatchDirs {
  std::filesystem::path owlery;    // the session directories (and their agent listing)
  std::filesystem::path releases;  // the release cache
  std::filesystem::path scratch;   // bundles of the sync host, transfer progress records
};

// One inbound stream as handed to its host.
struct InboundCall {
  InboundStream& stream;       // subscribed from sequence 0 on the host's own link
  const BrokerSocket& broker;  // for hosts that open further links
  const std::string& remote;   // the peer's node id, as its connection proved it
  const std::string& self;     // this node's id
  const json::Value& first_line;
  const DispatchDirs& dirs;
  const std::shared_ptr<RegistryHost>& registry;
  const store::DataHome& home;  // the dispatcher's
  Logger& logger;
  CancelScope& cancel;  // hold every further link here, so a daemon's shutdown can end it

  uint64_t stream_id() const { return stream.id(); }
  BrainConn& link() { return stream.link(); }
};

using InboundHandler = std::function<DispatchOutcome(InboundCall& call)>;

class InboundRoutes {
 public:
  // Replaces the route's handler. Unknown takes none: its streams are never served.
  void set(InboundRoute route, InboundHandler handler);
  const InboundHandler* find(InboundRoute route) const;

 private:
  std::array<InboundHandler, kInboundRouteCount> handlers_;
};

// ---- what hosts and their preparations share ------------------------------------------------

// Finishes the stream with nothing sent (a bare refusal) and counts it as served with the text.
DispatchOutcome refuse_stream(InboundCall& call, std::string text);

inline constexpr std::string_view kAttachRefused = "attach refused: unlabeled/unknown session";
inline constexpr std::string_view kXferRefused = "xfer refused: no endpoint named";

// The endpoint of the session the first line's `session_id` (an unsigned integer) names, when
// the broker lists it with a non-empty endpoint; none otherwise, a failed listing included.
std::optional<std::string> attach_session_endpoint(BrainConn& link, const json::Value& first_line);

// The first line's `endpoint` when it is a non-empty string.
std::optional<std::string> xfer_endpoint(const json::Value& first_line);

}  // namespace qel::daemon
