#pragma once
// The rest host: a peer asks this daemon to suspend or wake one of its sessions. One request,
// one reply line, and the stream is finished:
//   {"outcome":"edge","detail":"dormant->active"}   the session moved
//   {"outcome":"no_edge","detail":""}               nothing moved
//   {"outcome":"fail","detail":"<error>"}           the transition failed, or the event is
//                                                   neither "suspend" nor "wake"
// An asker the hosts' gate refuses (a stranger to the mesh, or denied by the access rule with
// no recent-contact exemption) sees the stream finished without a reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/clock.hpp"
#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/lifecycle/resting.hpp"

namespace qel::daemon {

struct RestOutcome {
  struct Refused {};
  struct Edge {
    std::string detail;  // "{from}->{to}"
  };
  struct NoEdge {};
  struct Failed {
    std::string text;
  };
  struct BadRequest {
    std::string text;
  };
  std::variant<Refused, Edge, NoEdge, Failed, BadRequest> value;

  // Refused, Edge("dormant->active"), NoEdge, Failed("…"), BadRequest("…").
  std::string debug_form() const;
};

// Serves the stream's first rest request for `asker`. The session's own auto-suspend delay
// overrides `auto_suspend_after_ms`. Link and send failures are the error; the transition, once
// applied, stays applied.
IoResult<RestOutcome> serve_rest(InboundStream& stream, std::string_view asker,
                                 std::optional<uint64_t> auto_suspend_after_ms, RestStates& rest,
                                 const Clock& clock, OwnNodeId self = std::nullopt);

// The dispatcher's handler of the rest route: the daemon configuration's auto-suspend delay,
// read afresh for every stream, and the wall clock.
InboundHandler rest_handler(std::shared_ptr<RestStates> rest);

}  // namespace qel::daemon
