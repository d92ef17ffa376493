#include "qel/daemon/pump/link_failure.hpp"

#include <variant>

#include "qel/daemon/protocol/msg_net.hpp"

namespace qel::daemon {

IoStatus broker_answers(BrainConn& broker) {
  // A link without a read deadline never times out, so a time-out was never its own.
  const Deadline deadline = broker.reply_deadline();
  if (!deadline) return {};
  QEL_TRY(broker.send(kNetStatusKind, json::Value()));
  for (;;) {
    auto event = broker.recv_until(deadline);
    if (event) {
      // Only the status reply answers this request: an "error" carries no request id and may
      // be a late answer to an earlier one.
      if (std::holds_alternative<NetStatusReply>(*event)) return {};
      continue;
    }
    // A frame that could not be decoded was still read off a working link.
    if (event.error().kind == IoKind::TimedOut || broker.link_ended()) {
      return Err{std::move(event).error()};
    }
  }
}

std::optional<IoError> pump_link_failure(const IoError& error, BrainConn& broker) {
  if (broker.link_ended()) return error;
  if (error.kind != IoKind::TimedOut) return std::nullopt;
  IoStatus answered = broker_answers(broker);
  if (answered.ok()) return std::nullopt;
  return std::move(answered).error();
}

}  // namespace qel::daemon
