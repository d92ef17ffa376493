/*
 * Keeps one handler slot per route and gives hosts shared helpers for refusing a stream and for
 * finding the endpoint it concerns.
 */
#include "qel/daemon/inbound/inbound_routes.hpp"

namespace qel::daemon {

void InboundRoutes::set(InboundRoute route, InboundHandler handler) {
  if (route == InboundRoute::Unknown) return;
  handlers_[static_cast<size_t>(route)] = std::move(handler);
}

const InboundHandler* InboundRoutes::find(InboundRoute route) const {
  const InboundHandler& handler = handlers_[static_cast<size_t>(route)];
  // An empty slot becomes null, which the dispatcher reports as Failed. Otherwise the pointer
  // leads into this table and lives no longer than it.
  return handler ? &handler : nullptr;
}

DispatchOutcome refuse_stream(InboundCall& call, std::string text) {
  (void)call.stream.finish();
  // Counted as served, so the dispatcher logs no line for it.
  return DispatchOutcome::served(std::move(text));
}

std::optional<std::string> attach_session_endpoint(BrainConn& link, const json::Value& first_line) {
  const json::Value* id = first_line.find("session_id");
  // An id of another type, such as a string, ends here before the broker is asked.
  if (!id || id->type() != json::Type::UInt) return std::nullopt;
  auto sessions = link.sessions();
  if (!sessions) return std::nullopt;
  for (const SessionInfo& s : *sessions)
    if (s.session_id == id->as_uint() && !s.endpoint.empty()) return s.endpoint;
  return std::nullopt;
}

std::optional<std::string> xfer_endpoint(const json::Value& first_line) {
  const json::Value* endpoint = first_line.find("endpoint");
  if (!endpoint || !endpoint->is_string() || endpoint->as_string().empty()) return std::nullopt;
  return endpoint->as_string();
}

}  // namespace qel::daemon
