// The network and pairing requests: forwarded to the network host, with dial, stream opening
// and sending applied at most once per op_id (scope 0) through the effects journal.

#include <algorithm>
#include <set>

#include "qel/base/base64.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_net.hpp"
#include "qel/daemon/protocol/msg_net_stream.hpp"

namespace qel::daemon {
namespace {

// Dialing and pairing answer with the long text, the stream and presence handlers with the short
// one.
const std::string kNoHostLong = "net disabled: this broker was bound without a network host";
const std::string kNoHost = "net disabled";

// A stream gone from the host's table has no subscriber left to undo when the connection ends,
// and its id never comes back.
void forget_gone_streams(const NetHost& host, ConnectionState& conn) {
  // The ids are collected once into a set, so the host is asked for its table a single time
  // however many subscriptions are checked.
  std::set<uint64_t> listed;
  for (const auto& info : host.list_streams()) listed.insert(info.stream_id);
  std::erase_if(conn.subscribed_streams, [&](uint64_t id) { return listed.count(id) == 0; });
  // Computed after the erase, from what survived: 1000 remaining ids put the next prune at 2000,
  // unless the minimum is higher. Doubling spreads the cost of listing all streams over many
  // subscriptions.
  conn.streams_prune_mark =
      std::max(ConnectionState::kMinStreamsPruneMark, 2 * conn.subscribed_streams.size());
}

}  // namespace

// Works without a network host too: the reply then goes out with its default fields instead of an
// error.
HandlerResult Broker::handle_net_status(const Request& r) {
  NetStatusReply reply;
  if (auto& host = options_.net_host) {
    reply.enabled = true;
    reply.node_id_hex = host->node_id_hex();
    reply.addr = host->addr_json();
    reply.conn_count = host->conn_count();
  }
  send_envelope(*r.writer, record_envelope(reply));
  return {};
}

// The journal yields an outcome but no connection id, so the dial stores its id in the host under
// the op_id and the reply reads it back from there. A first run and a repeat therefore share the
// code after the journal call.
HandlerResult Broker::handle_net_dial(const Request& r) {
  auto req = read_record<NetDialReq>(r.payload);
  if (!req) return Err{"bad net-dial payload: " + req.error().message};
  auto& host = options_.net_host;
  if (!host) return Err{kNoHostLong};
  // The address is read before the journal is entered, so a malformed one fails without using up
  // the op_id.
  auto addr = host->read_addr(req->addr);
  if (!addr) return Err{"bad net-dial addr: " + addr.error()};
  // Without an op_id nothing is journaled: each such request dials anew, and its reply has no op
  // and says applied.
  if (!req->op_id) {
    auto dialed = host->dial(*addr);
    if (!dialed) return Err{dialed.error()};
    send_envelope(*r.writer,
                  net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt, true,
                                      host->remote_addr_json(dialed->conn_id)));
    return {};
  }
  const uint64_t op = *req->op_id;
  auto outcome = journal_->run(0, op, EffectKind::NetDial, [&]() -> Status<std::string> {
    auto dialed = host->dial(*addr);
    if (!dialed) return Err{dialed.error()};
    // Recorded inside the effect and only after a successful dial; without this the lookup below
    // would find nothing even on the first run.
    host->record_applied_dial(op, dialed->conn_id);
    return {};
  });
  if (!outcome) return Err{"net-dial failed: " + outcome.error()};
  auto conn = host->applied_dial(op);
  if (!conn)
    return Err{std::string(
        "net-dial op already applied but its connection is no longer held (broker restarted); "
        "retry with a fresh op_id")};
  // The connection can leave the host's table after its id was recorded, so a known id does not
  // guarantee a remote id.
  auto remote = host->conn_remote_id_hex(*conn);
  if (!remote) return Err{std::string("dialed connection missing from the conn table")};
  // If op 7 opened connection 3, the first reply carries 3 with applied true, and a repeat carries
  // 3 again with applied false.
  send_envelope(*r.writer,
                net_dialed_envelope(*conn, *remote, op, *outcome == EffectOutcome::Applied,
                                    host->remote_addr_json(*conn)));
  return {};
}

HandlerResult Broker::handle_net_dial_loopback(const Request& r) {
  auto& host = options_.net_host;
  if (!host) return Err{kNoHostLong};
  auto dialed = host->dial_loopback();
  send_envelope(*r.writer, net_dialed_envelope(dialed.conn_id, dialed.remote_id_hex, std::nullopt,
                                               true, json::Value(nullptr)));
  return {};
}

// Takes the code out, reads the record, puts the code back and then joins. A malformed request or
// a missing host is an error, while a failed join is a normal reply built from the failure.
HandlerResult Broker::handle_pair_join(const Request& r) {
  // The payload carries the pairing code: nothing of it is echoed, not even in errors. The
  // record is read from a copy whose code is blanked, so no reader message can quote it.
  json::Value blanked = r.payload;
  // A record may arrive as an array, where the code is the element at index 1, or as an object
  // with a named field; both forms must be blanked.
  json::Value* code = blanked.is_array() && blanked.as_array().size() > 1 ? &blanked.as_array()[1]
                                                                          : blanked.find("code");
  std::optional<std::string> secret;
  if (code) {
    // Refused here with a fixed text, because once blanked the field would be a valid string and
    // the wrong type would go unnoticed.
    if (!code->is_string())
      return Err{
          std::string("bad pair-join payload: invalid type for field `code`, expected a string")};
    secret = code->as_string();
    *code = json::Value("");
  }
  auto req = read_record<PairJoinReq>(blanked);
  if (!req) return Err{"bad pair-join payload: " + req.error().message};
  // The real code returns only after the record has been read, when no reader message can be
  // produced any more.
  if (secret) req->code = std::move(*secret);
  auto& host = options_.net_host;
  if (!host) return Err{kNoHostLong};
  std::optional<net::NetAddr> responder;
  // An absent address and an explicit null mean the same: the join gets no responder.
  if (req->responder_addr && !req->responder_addr->is_null()) {
    auto addr = host->read_addr(*req->responder_addr);
    if (!addr) return Err{"bad pair-join responder_addr: " + addr.error()};
    responder = std::move(*addr);
  }
  auto joined = host->pair_join(req->subnet, req->code, responder);
  PairJoinReply reply;
  if (joined) {
    reply.ok = true;
    reply.detail = *joined;
  } else {
    reply = pair_join_failure_reply(joined.error());
  }
  send_envelope(*r.writer, record_envelope(reply));
  return {};
}

// Follows the same scheme as the dial: the new stream's id is stored in the host under the op_id
// and read back for the reply, so a repeat reports the stream already opened.
HandlerResult Broker::handle_net_stream_open(const Request& r) {
  auto req = read_record<NetStreamOpenReq>(r.payload);
  if (!req) return Err{"bad net-stream-open payload: " + req.error().message};
  auto& host = options_.net_host;
  if (!host) return Err{kNoHost};
  if (!req->op_id) {
    auto stream = host->open_stream(req->conn_id);
    if (!stream) return Err{stream.error()};
    send_envelope(*r.writer,
                  record_envelope(NetStreamOpened{*stream, req->conn_id, std::nullopt, true}));
    return {};
  }
  const uint64_t op = *req->op_id;
  auto outcome = journal_->run(0, op, EffectKind::NetSend, [&]() -> Status<std::string> {
    auto stream = host->open_stream(req->conn_id);
    if (!stream) return Err{stream.error()};
    host->record_applied_stream_open(op, *stream);
    return {};
  });
  if (!outcome) return Err{"net-stream-open failed: " + outcome.error()};
  // Empty when the journal knows the op but the host no longer has its stream; the client is told
  // to use a fresh op_id, since repeating this one would not open another.
  auto stream = host->applied_stream_open(op);
  if (!stream)
    return Err{std::string(
        "stream-open op already applied but its stream is no longer held (broker restarted); "
        "retry with a fresh op_id")};
  send_envelope(*r.writer, record_envelope(NetStreamOpened{*stream, req->conn_id, op,
                                                           *outcome == EffectOutcome::Applied}));
  return {};
}

// Only a send with an op_id is confirmed with an envelope; one without it answers nothing on
// success, though a failure is still returned as an error.
HandlerResult Broker::handle_net_stream_send(const Request& r) {
  auto req = read_record<NetStreamSendReq>(r.payload);
  if (!req) return Err{"bad net-stream-send payload: " + req.error().message};
  auto bytes = b64_decode(req->data_b64);
  if (!bytes) return Err{"bad net-stream-send base64: " + bytes.error()};
  auto& host = options_.net_host;
  if (!host) return Err{kNoHost};
  if (!req->op_id) {
    auto sent = host->send_on_stream(req->stream_id, *bytes, req->finish);
    if (!sent) return Err{sent.error()};
    return {};
  }
  // The host's own status is the effect's result, so a failed send surfaces as an error and no
  // confirmation is written.
  auto outcome = journal_->run(0, *req->op_id, EffectKind::NetSend, [&] {
    return host->send_on_stream(req->stream_id, *bytes, req->finish);
  });
  if (!outcome) return Err{"net-stream-send failed: " + outcome.error()};
  send_envelope(*r.writer, record_envelope(NetSent{req->stream_id, *req->op_id,
                                                   *outcome == EffectOutcome::Applied}));
  return {};
}

HandlerResult Broker::handle_net_streams(const Request& r) {
  auto& host = options_.net_host;
  if (!host) return Err{kNoHost};
  send_envelope(*r.writer, record_envelope(NetStreamsReply{host->list_streams()}));
  return {};
}

HandlerResult Broker::handle_net_streams_since(const Request& r) {
  // A page stays far within a frame, however many streams came.
  constexpr uint64_t kPage = 1024;
  auto req = read_record<NetStreamsSinceReq>(r.payload);
  if (!req) return Err{"bad net-streams-since payload: " + req.error().message};
  auto& host = options_.net_host;
  if (!host) return Err{kNoHost};
  // Zero asks for the full page: max 0 gives 1024, 10 gives 10, and 5000 is cut to 1024.
  const uint64_t max = req->max == 0 ? kPage : std::min(req->max, kPage);
  net::NetStreamsSince page = host->list_streams_since(req->after, max);
  send_envelope(*r.writer, record_envelope(NetStreamsSinceReply{req->after, std::move(page.streams),
                                                                page.last}));
  return {};
}

// The host registers the writer first, and the connection remembers the stream only if that
// succeeded, so a refused subscription leaves nothing to undo.
HandlerResult Broker::handle_net_stream_subscribe(const Request& r) {
  auto req = read_record<NetStreamSubscribeReq>(r.payload);
  if (!req) return Err{"bad net-stream-subscribe payload: " + req.error().message};
  auto& host = options_.net_host;
  if (!host) return Err{kNoHost};
  auto subscribed = host->subscribe_stream(req->stream_id, r.writer, req->from_seq);
  if (!subscribed) return Err{subscribed.error()};
  r.conn.subscribed_streams.insert(req->stream_id);
  // Checked after the insert, so even the stream just added is forgotten if it has already left
  // the host's table. Below the mark the host's table is not listed.
  if (r.conn.subscribed_streams.size() >= r.conn.streams_prune_mark)
    forget_gone_streams(*host, r.conn);
  return {};
}

HandlerResult Broker::handle_net_presence_subscribe(const Request& r) {
  auto req = read_record<NetPresenceSubscribeReq>(r.payload);
  if (!req) return Err{"bad net-presence-subscribe payload: " + req.error().message};
  auto& host = options_.net_host;
  if (!host) return Err{kNoHost};
  host->subscribe_presence(r.writer, req->from_seq);
  // Marks the connection as a presence subscriber once the host has its writer.
  r.conn.presence_subscribed = true;
  return {};
}

}  // namespace qel::daemon
