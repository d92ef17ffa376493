/*
 * Answers a single rest request on a stream: it reads the record, checks the event, the asker and
 * the endpoint name in that order, then applies the transition and reports what happened. Each
 * result is told twice, as a reply to the peer and as a RestOutcome for the dispatcher. A refused
 * asker gets only the closed stream. rest_handler() supplies the clock and configuration for each
 * call.
 */
#include "qel/daemon/inbound/rest_host.hpp"

#include "qel/base/debug_form.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/inbound/host_request.hpp"
#include "qel/daemon/lifecycle/daemon_config.hpp"
#include "qel/net/records/rest.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace {

// Sends with the finish flag set, so a reply also closes this side; a second one would fail with
// BrokenPipe.
IoStatus reply(InboundStream& stream, std::string outcome, std::string detail) {
  return stream.send_record(net::RestRecord{net::RestReply{std::move(outcome), std::move(detail)}},
                            true);
}

}  // namespace

// The visitor needs an overload for each alternative, so adding one to the variant without
// extending Form does not compile.
std::string RestOutcome::debug_form() const {
  struct Form {
    std::string operator()(const Refused&) const { return "Refused"; }
    std::string operator()(const Edge& v) const {
      return DebugTuple("Edge").item(v.detail).finish();
    }
    std::string operator()(const NoEdge&) const { return "NoEdge"; }
    std::string operator()(const Failed& v) const {
      return DebugTuple("Failed").item(v.text).finish();
    }
    std::string operator()(const BadRequest& v) const {
      return DebugTuple("BadRequest").item(v.text).finish();
    }
  };
  return std::visit(Form{}, value);
}

IoResult<RestOutcome> serve_rest(InboundStream& stream, std::string_view asker,
                                 std::optional<uint64_t> auto_suspend_after_ms, RestStates& rest,
                                 const Clock& clock, OwnNodeId self) {
  auto request = QEL_TRY(read_request_record<net::RestRecord>(stream));
  if (!request) return RestOutcome{RestOutcome::BadRequest{std::string(kStreamEndedBeforeRequest)}};

  // The event is checked before the asker, so even a refused asker learns it sent no event.
  const std::optional<RestEvent> event = parse_rest_event(request->event);
  if (!event) {
    QEL_TRY(reply(stream, "fail", "unknown rest event " + request->event));
    return RestOutcome{RestOutcome::BadRequest{"unknown event " + request->event + " (op " +
                                               request->op_id + ")"}};
  }
  if (host_refuses(rest.home(), request->endpoint, asker, false, self)) {
    // Returns before the session name is looked at, so a refused asker cannot learn from the
    // answer whether the endpoint is hosted.
    QEL_TRY(stream.finish());
    return RestOutcome{RestOutcome::Refused{}};
  }
  // The endpoint names a session directory: a name that is none names no hosted session.
  if (!store::check_session_name(request->endpoint).ok()) {
    QEL_TRY(reply(stream, "fail", std::string(kNotAHostedPerch)));
    return RestOutcome{RestOutcome::Failed{std::string(kNotAHostedPerch)}};
  }

  // The result has two layers: an error means the transition failed, an empty optional means the
  // state did not change, and a value holds the old and new state.
  auto applied =
      rest.apply_rest_event(request->endpoint, *event, clock.now_ms(), auto_suspend_after_ms);
  if (!applied) {
    QEL_TRY(reply(stream, "fail", applied.error()));
    return RestOutcome{RestOutcome::Failed{applied.error()}};
  }
  if (!*applied) {
    QEL_TRY(reply(stream, "no_edge", ""));
    return RestOutcome{RestOutcome::NoEdge{}};
  }
  const std::string detail = std::string(rest_state_name((*applied)->from)) + "->" +
                             std::string(rest_state_name((*applied)->to));
  // The transition is already applied here, so a failed send returns the link's error in place of
  // the Edge outcome without undoing it.
  QEL_TRY(reply(stream, "edge", detail));
  return RestOutcome{RestOutcome::Edge{detail}};
}

InboundHandler rest_handler(std::shared_ptr<RestStates> rest) {
  return [rest = std::move(rest)](InboundCall& call) {
    const SystemClock clock;
    const DaemonConfig config = load_daemon_config_from(daemon_config_path(call.home.root()));
    return DispatchOutcome::from(serve_rest(call.stream, call.remote, config.auto_suspend_after_ms,
                                            *rest, clock, own_node_id_of(call.self)));
  };
}

}  // namespace qel::daemon
