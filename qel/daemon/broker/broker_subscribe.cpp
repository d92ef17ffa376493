// Following a session: subscribe, unsubscribe and resize.

#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/msg_session.hpp"

namespace qel::daemon {

HandlerResult Broker::handle_subscribe(const Request& r) {
  auto req = read_record<SubscribeReq>(r.payload);
  if (!req) return Err{"bad subscribe payload: " + req.error().message};
  auto entry = sessions_->find(req->session_id);
  if (!entry) return Err{"no such session " + std::to_string(req->session_id)};
  SubscribeOutcome outcome;
  {
    // The lock covers only the subscribe call. The outcome is taken out of the block so that the
    // reply, a socket write that may block, happens with the session unlocked.
    std::lock_guard lock(entry->session->mu);
    outcome = entry->session->subscribe(r.writer, req->from_seq, req->intent, req->by);
  }
  entry.reset();
  send_envelope(*r.writer, subscribed_reply_envelope(req->session_id, outcome));
  r.conn.touched_sessions.insert(req->session_id);
  return {};
}

HandlerResult Broker::handle_unsubscribe(const Request& r) {
  auto req = read_record<UnsubscribeReq>(r.payload);
  if (!req) return Err{"bad unsubscribe payload: " + req.error().message};
  auto entry = sessions_->find(req->session_id);
  // Leaving a session that is already gone counts as success, while subscribe and resize report an
  // unknown id as an error.
  if (!entry) return {};
  std::lock_guard lock(entry->session->mu);
  // The writer's address stands for the connection, so a request acts on its own connection's
  // place in the session.
  entry->session->leave(r.writer.get());
  return {};
}

HandlerResult Broker::handle_resize(const Request& r) {
  auto req = read_record<ResizeReq>(r.payload);
  if (!req) return Err{"bad resize payload: " + req.error().message};
  auto entry = sessions_->find(req->session_id);
  if (!entry) return Err{"no such session " + std::to_string(req->session_id)};
  {
    std::lock_guard lock(entry->session->mu);
    if (!entry->session->is_controller(r.writer.get()))
      return Err{std::string(
          "resize is controller-exclusive: only the interactive controller may resize")};
  }
  auto resized = entry->surface->resize(term::surface_size(req->rows, req->cols));
  if (!resized) return Err{"resize failed: " + resized.error().to_string()};
  // The new size is recorded only after the terminal accepted it: a failed resize leaves the
  // session's rows and columns as they were.
  std::lock_guard lock(entry->session->mu);
  entry->session->apply_size(req->rows, req->cols);
  return {};
}

}  // namespace qel::daemon
