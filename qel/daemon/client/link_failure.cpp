#include "qel/daemon/client/link_failure.hpp"

#include <variant>

#include "qel/daemon/protocol/msg_net.hpp"

namespace qel::daemon {

IoStatus broker_answers(BrainConn& link) {
  const Deadline deadline = link.reply_deadline();
  if (!deadline) return {};
  QEL_TRY(link.send(kNetStatusKind, json::Value()));
  for (;;) {
    auto event = link.recv_until(deadline);
    if (event) {
      // Only the status reply answers this request: an "error" carries no request id and may
      // be a late answer to an earlier one.
      if (std::holds_alternative<NetStatusReply>(*event)) return {};
      continue;
    }
    // A frame that could not be decoded was still read off a working link.
    if (event.error().kind == IoKind::TimedOut || link.link_ended()) {
      return Err{std::move(event).error()};
    }
  }
}

std::optional<IoError> broker_link_failure(const IoError& error, BrainConn& link) {
  if (link.link_ended()) return error;
  if (error.kind != IoKind::TimedOut) return std::nullopt;
  IoStatus answered = broker_answers(link);
  if (answered.ok()) return std::nullopt;
  return std::move(answered).error();
}

}  // namespace qel::daemon
