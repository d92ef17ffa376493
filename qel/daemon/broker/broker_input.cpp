// Typing into a session: raw input with its at-most-once acknowledgement, and endpoint input
// that goes through the session's translator when it has a healthy one.

#include "qel/base/base64.hpp"
#include "qel/base/debug_quote.hpp"
#include "qel/base/utf8.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_session.hpp"

namespace qel::daemon {
namespace {

// A refused chunk is a failure: reporting it applied would lose input silently.
Status<std::string> deliver_input(TranslationState* translation, InputQueue& queue,
                                  std::string bytes) {
  // A chunk the translation takes into its hold counts as delivered, so it is not queued as well.
  // The test comes first because the enqueue below gives the bytes away.
  if (translation && translation->hold_if_gated(bytes)) return {};
  switch (queue.enqueue(std::move(bytes))) {
    case EnqueueResult::Accepted:
      return {};
    case EnqueueResult::Full:
      return Err{std::string("session input queue is full")};
    case EnqueueResult::Closed:
      break;
  }
  return Err{std::string("session input has ended")};
}

}  // namespace

// Looks the session up under the registry lock and delivers after releasing it. With an op_id the
// delivery runs inside the journal; without one it runs directly and a refusal is not reported to
// the client.
HandlerResult Broker::handle_input(const Request& r) {
  auto req = read_record<InputReq>(r.payload);
  if (!req) return Err{"bad input payload: " + req.error().message};
  auto decoded = b64_decode(req->data_b64);
  if (!decoded) return Err{"bad input base64: " + decoded.error()};
  std::string bytes(decoded->begin(), decoded->end());

  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<TranslationState> translation;
  {
    // The lock covers just the lookup. The shared_ptr copies keep the queue and translation alive
    // if the entry is removed before delivery.
    MutexLock lock(sessions_->mu);
    auto it = sessions_->entries.find(req->session_id);
    if (it == sessions_->entries.end())
      return Err{"no such session " + std::to_string(req->session_id)};
    queue = it->second->input;
    translation = it->second->translation;
  }
  // Stands outside the journal, so a repeated op_id notifies the translation again even when its
  // bytes are not delivered again.
  if (translation && !translation->is_faulted()) translation->notify_input();

  if (!req->op_id) {
    (void)deliver_input(translation.get(), *queue, std::move(bytes));
    return {};
  }
  // A refusal from deliver_input comes back through the journal as an error, so a full queue fails
  // the request instead of acknowledging it.
  auto outcome = journal_->run(req->session_id, *req->op_id, EffectKind::Pty,
                               [&] { return deliver_input(translation.get(), *queue, bytes); });
  if (!outcome) return Err{"input enqueue failed: " + outcome.error()};
  if (req->ack)
    send_envelope(*r.writer, applied_event_envelope(req->session_id, *req->op_id,
                                                    *outcome == EffectOutcome::Applied));
  return {};
}

// Tries the translation's channel first and the session's queue second. An unknown endpoint or a
// refused enqueue is answered with an injected event carrying false, not with an error.
HandlerResult Broker::handle_endpoint_input(const Request& r) {
  auto req = read_record<EndpointInputReq>(r.payload);
  if (!req) return Err{"bad endpoint-input payload: " + req.error().message};
  auto decoded = b64_decode(req->data_b64);
  if (!decoded) return Err{"bad endpoint-input base64: " + decoded.error()};

  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<TranslationState> translation;
  {
    MutexLock lock(sessions_->mu);
    // Entries are keyed by session id, so the endpoint needs a scan; the first match wins, and no
    // match leaves queue null.
    for (const auto& [id, entry] : sessions_->entries) {
      if (entry->endpoint != req->endpoint) continue;
      queue = entry->input;
      translation = entry->translation;
      break;
    }
  }
  if (!queue) {
    send_envelope(*r.writer, endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  const std::string count = std::to_string(decoded->size());
  if (translation && !translation->is_faulted()) {
    // Only this path replaces invalid UTF-8. decoded stays intact, so when the channel refuses the
    // text, the fallback below still queues the exact bytes.
    std::string text = to_utf8_lossy(std::span<const uint8_t>(*decoded));
    if (translation->inject_sender.try_send(std::move(text)) == SendResult::Accepted) {
      options_.logger->line("ENDPOINT_INJECT:" + line_safe(req->endpoint) + " (" + count +
                            " bytes \u2192 translation binary)");
      send_envelope(*r.writer, endpoint_injected_envelope(req->endpoint, true));
      return {};
    }
  }
  options_.logger->line("ENDPOINT_INJECT:" + line_safe(req->endpoint) + " (" + count +
                        " bytes, idle-direct \u2014 activity not yet gated)");
  bool accepted =
      queue->enqueue(std::string(decoded->begin(), decoded->end())) == EnqueueResult::Accepted;
  send_envelope(*r.writer, endpoint_injected_envelope(req->endpoint, accepted));
  return {};
}

}  // namespace qel::daemon
