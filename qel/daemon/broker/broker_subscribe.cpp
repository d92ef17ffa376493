// Following a session: subscribe, unsubscribe and resize.

#include <cstdio>

#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/msg_session.hpp"

namespace qel::daemon {

HandlerResult Broker::handle_subscribe(const json::Value& payload, const ConnWriterRef& writer) {
  auto req = read_record<SubscribeReq>(payload);
  if (!req) return Err{"bad subscribe payload: " + req.error().message};
  auto entry = sessions_->find(req->session_id);
  if (!entry) return Err{"no such session " + std::to_string(req->session_id)};
  SubscribeOutcome outcome;
  {
    std::lock_guard lock(entry->session->mu);
    outcome = entry->session->subscribe(writer, req->from_seq, req->intent, req->by);
  }
  entry.reset();
  send_envelope(*writer, subscribed_reply_envelope(req->session_id, outcome));
  return std::optional<uint64_t>(req->session_id);
}

HandlerResult Broker::handle_unsubscribe(const json::Value& payload, const ConnWriterRef& writer) {
  auto req = read_record<UnsubscribeReq>(payload);
  if (!req) return Err{"bad unsubscribe payload: " + req.error().message};
  auto entry = sessions_->find(req->session_id);
  if (!entry) {
    std::string line = "DBG unsubscribe: no session " + std::to_string(req->session_id) + "\n";
    std::fputs(line.c_str(), stderr);
    return std::optional<uint64_t>{};
  }
  std::lock_guard lock(entry->session->mu);
  entry->session->leave(writer.get());
  return std::optional<uint64_t>{};
}

HandlerResult Broker::handle_resize(const json::Value& payload, const ConnWriterRef& writer) {
  auto req = read_record<ResizeReq>(payload);
  if (!req) return Err{"bad resize payload: " + req.error().message};
  auto entry = sessions_->find(req->session_id);
  if (!entry) return Err{"no such session " + std::to_string(req->session_id)};
  {
    std::lock_guard lock(entry->session->mu);
    if (!entry->session->is_controller(writer.get()))
      return Err{std::string(
          "resize is controller-exclusive: only the interactive controller may resize")};
  }
  auto r = entry->surface->resize(term::surface_size(req->rows, req->cols));
  if (!r) return Err{"resize failed: " + r.error().to_string()};
  std::lock_guard lock(entry->session->mu);
  entry->session->apply_size(req->rows, req->cols);
  return std::optional<uint64_t>{};
}

}  // namespace qel::daemon
