// The request methods of BrainConn: each builds its record, sends it, and where the caller
// needs the answer waits for it through the receive loop.

#include <limits>

#include "qel/base/base64.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/protocol/codec.hpp"

namespace qel::daemon {

// Reads straight off the link with receive, not recv_until, so the stream events this loop sets
// aside are not handed back to it. The deadline is a fixed point passed unchanged to each receive,
// so unrelated traffic cannot extend the wait.
template <class Reply, class Match>
IoResult<Reply> BrainConn::wait_for(Deadline deadline, Match match) {
  for (;;) {
    BrainEvent event = QEL_TRY(receive(deadline));
    // A reply of the right type that fails the match falls through to hold_stream_event like any
    // other event, and the loop reads on.
    if (auto* reply = std::get_if<Reply>(&event); reply && match(*reply)) {
      return std::move(*reply);
    }
    // An "error" carries no request id, so it ends whichever wait is pending.
    if (auto* error = std::get_if<ErrorEvent>(&event)) {
      return Err{IoError::make(IoKind::Other, std::move(error->message))};
    }
    // A stream's data is not the request's to drop: its reader takes it next.
    QEL_TRY(hold_stream_event(std::move(event)));
  }
}

template <class T>
IoStatus BrainConn::send_record(std::string_view kind, const T& record) {
  // Passing the result through note_link makes a failed write show in link_ended(), besides being
  // returned to the caller.
  return note_link(writer_.write_record(stream_, kind, record));
}

// Moves the buffer out of b64_ so that its capacity can serve again; clearing comes first because
// the append would otherwise follow the previous request's text.
std::string BrainConn::encode_b64(std::span<const uint8_t> data) {
  std::string text = std::move(b64_);
  text.clear();
  b64_encode_append(text, data);
  return text;
}

namespace {

// For replies matched by type alone: the first one to arrive is taken.
constexpr auto kAny = [](const auto&) { return true; };

}  // namespace

IoResult<Spawned> BrainConn::spawn(const SpawnReq& request) {
  QEL_TRY(send_record(SpawnReq::kind, request));
  Spawned spawned = QEL_TRY(wait_for<Spawned>(reply_deadline(), kAny));
  // Set only once the reply is in, so a failed spawn leaves the earlier active session in place.
  active_ = spawned.session_id;
  return spawned;
}

IoStatus BrainConn::subscribe(uint64_t session_id, uint64_t from_seq, AttachIntent intent,
                              std::optional<std::string> by) {
  // Sessions are numbered one by one only once a watch has made an entry. After watch_from(7,
  // 100), attach(9, 40) stores 40 for session 9; with no watch before it, the map stays empty and
  // just expected_seq_ holds the 40.
  if (!watched_.empty()) watched_[session_id] = from_seq;
  return send_record(SubscribeReq::kind, SubscribeReq{session_id, from_seq, intent, std::move(by)});
}

IoStatus BrainConn::attach(uint64_t session_id, uint64_t from_seq, AttachIntent intent,
                           std::string_view by) {
  active_ = session_id;
  expected_seq_ = from_seq;
  return subscribe(session_id, from_seq, intent, std::string(by));
}

IoStatus BrainConn::attach_control(uint64_t session_id, uint64_t from_seq) {
  active_ = session_id;
  expected_seq_ = from_seq;
  return subscribe(session_id, from_seq, AttachIntent::Control, std::nullopt);
}

IoStatus BrainConn::watch_live(uint64_t session_id, std::string_view by) {
  active_ = session_id;
  // Asks for nothing already kept; whatever comes first is then accepted.
  QEL_TRY(subscribe(session_id, std::numeric_limits<uint64_t>::max(), AttachIntent::Viewer,
                    std::string(by)));
  // Replaces the maximum that subscribe stored if other sessions were already watched; left there,
  // it would be the next number expected.
  watched_[session_id] = 0;
  expected_seq_ = 0;
  return {};
}

IoStatus BrainConn::watch_from(uint64_t session_id, uint64_t from_seq, std::string_view by) {
  active_ = session_id;
  expected_seq_ = from_seq;
  QEL_TRY(subscribe(session_id, from_seq, AttachIntent::Viewer, std::string(by)));
  // Makes the entry that subscribe skips while the map is empty; from here on, attaches are
  // recorded there too.
  watched_[session_id] = from_seq;
  return {};
}

IoStatus BrainConn::unsubscribe(uint64_t session_id) {
  return send_record(UnsubscribeReq::kind, UnsubscribeReq{session_id});
}

IoStatus BrainConn::send_input(uint64_t op_id, std::span<const uint8_t> data, bool ack) {
  // Checked before encoding, so a call with no active session fails with the text buffer still in
  // place.
  const uint64_t session_id = QEL_TRY(active_session());
  InputReq request{session_id, encode_b64(data), op_id, ack};
  auto sent = send_record(InputReq::kind, request);
  // Handed back before the result is returned, so a failed write keeps the buffer as well.
  keep_text(std::move(request.data_b64));
  return sent;
}

IoStatus BrainConn::input(uint64_t op_id, std::span<const uint8_t> data) {
  return send_input(op_id, data, false);
}

IoStatus BrainConn::input_acked(uint64_t op_id, std::span<const uint8_t> data) {
  return send_input(op_id, data, true);
}

IoStatus BrainConn::resize(uint16_t rows, uint16_t cols) {
  const uint64_t session_id = QEL_TRY(active_session());
  return send_record(ResizeReq::kind, ResizeReq{session_id, rows, cols});
}

IoResult<std::vector<SessionInfo>> BrainConn::sessions() {
  QEL_TRY(send(kSessionsKind, json::Value()));
  SessionsReply reply = QEL_TRY(wait_for<SessionsReply>(reply_deadline(), kAny));
  return std::move(reply.sessions);
}

IoResult<NetStatusReply> BrainConn::net_status() {
  QEL_TRY(send(kNetStatusKind, json::Value()));
  return wait_for<NetStatusReply>(reply_deadline(), kAny);
}

IoResult<std::vector<NetStreamInfo>> BrainConn::net_streams() {
  QEL_TRY(send(kNetStreamsKind, json::Value()));
  NetStreamsReply reply = QEL_TRY(wait_for<NetStreamsReply>(reply_deadline(), kAny));
  return std::move(reply.streams);
}

IoResult<NetStreamsSinceReply> BrainConn::net_streams_since(uint64_t after, uint64_t max) {
  QEL_TRY(send_record(NetStreamsSinceReq::kind, NetStreamsSinceReq{after, max}));
  // Capturing by reference is sound because the wait finishes before this call returns.
  return wait_for<NetStreamsSinceReply>(
      reply_deadline(), [&](const NetStreamsSinceReply& r) { return r.after == after; });
}

IoResult<NetDialed> BrainConn::net_dial(json::Value addr, std::optional<uint64_t> op_id) {
  QEL_TRY(send_record(NetDialReq::kind, NetDialReq{std::move(addr), op_id}));
  return wait_for<NetDialed>(reply_deadline(),
                             [&](const NetDialed& r) { return r.op_id == op_id; });
}

IoResult<NetStreamOpened> BrainConn::net_stream_open(uint64_t conn_id,
                                                     std::optional<uint64_t> op_id) {
  QEL_TRY(send_record(NetStreamOpenReq::kind, NetStreamOpenReq{conn_id, op_id}));
  // With conn_id 3 and op_id 9, a late reply for 3 and 8 is dropped and the wait goes on under the
  // same deadline.
  return wait_for<NetStreamOpened>(reply_deadline(), [&](const NetStreamOpened& r) {
    return r.conn_id == conn_id && r.op_id == op_id;
  });
}

IoResult<std::optional<NetSent>> BrainConn::net_stream_send(uint64_t stream_id,
                                                            std::span<const uint8_t> data,
                                                            std::optional<uint64_t> op_id,
                                                            bool finish) {
  NetStreamSendReq request{stream_id, encode_b64(data), op_id, finish};
  auto written = send_record(NetStreamSendReq::kind, request);
  // Must come before the check below, whose early return would otherwise lose the buffer.
  keep_text(std::move(request.data_b64));
  QEL_TRY(std::move(written));
  // Success here means only that the request was written; a refusal arrives later as an "error"
  // event, which check_refused can pick up.
  if (!op_id) return std::optional<NetSent>();
  NetSent sent = QEL_TRY(wait_for<NetSent>(reply_deadline(), [&](const NetSent& r) {
    // The dereference relies on the return above for an absent op_id.
    return r.op_id == *op_id && r.stream_id == stream_id;
  }));
  return std::optional<NetSent>(std::move(sent));
}

IoStatus BrainConn::net_stream_subscribe(uint64_t stream_id, uint64_t from_seq) {
  // Recorded before the request goes out, replacing any earlier position for this stream, so
  // numbering is in place before the first chunk is read. The entry stays even if the write fails.
  stream_next_[stream_id] = from_seq;
  return send_record(NetStreamSubscribeReq::kind, NetStreamSubscribeReq{stream_id, from_seq});
}

}  // namespace qel::daemon
