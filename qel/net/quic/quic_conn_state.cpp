// ngtcp2 connection state: TLS session set-up, the library's callbacks, reading packets,
// writing packets and closing. Everything here runs with EndpointCore::mu held.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "qel/net/quic/quic_core.hpp"

namespace qel::net::detail {
namespace {

// Flow-control windows: enough to keep a loopback link busy, scaled up by ngtcp2 as the
// application keeps reading.
constexpr uint64_t kStreamWindow = 1024 * 1024;
// Shared by all streams of a connection: four streams can each fill their initial 1 MiB window
// before this one runs out.
constexpr uint64_t kConnWindow = 4 * 1024 * 1024;
constexpr uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 32 * 1024 * 1024;
// How many streams a peer may have open at once. on_stream_close gives back one credit for each
// that ends, so this limits concurrent streams and not a lifetime total.
constexpr uint64_t kMaxStreamsBidi = 128;
// Largest UDP payload sent to a peer on this host. Path MTU discovery in this ngtcp2 stops at
// Ethernet sizes, yet a loopback path carries far larger datagrams (and the kernel splits any
// that its device refuses): per-packet costs (encryption, acknowledgement, syscalls) then fall
// by an order of magnitude. Four fit one segmented send.
constexpr size_t kLoopbackUdpPayload = 16000;
constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacketsPerBurst = 64;
constexpr size_t kMaxSegments = 64;  // the kernel's limit for one segmented UDP send

ConnState* state_of(void* user_data) {
  return static_cast<ConnState*>(user_data);
}

// Null for an id that has already closed: on_stream_close erases the entry, while send_queue may
// still name it.
StreamState* find_stream(ConnState* cs, int64_t id) {
  auto it = cs->streams.find(id);
  return it == cs->streams.end() ? nullptr : it->second.get();
}

// Something a reader looks for arrived (data, the end, an error): wake a thread waiting in
// read() and call the stream's readable callback, if it has one.
void notify_readable(ConnState* cs, const std::shared_ptr<StreamState>& st) {
  cs->core->wake_stream(st);
  // One queued callback covers a burst: three packets that arrive before the deferred list runs
  // give one call. The flag is cleared before the callback runs, so data arriving during the call
  // queues another.
  if (!st->on_readable || st->readable_pending) return;
  st->readable_pending = true;
  std::weak_ptr<StreamState> weak = st;
  EndpointCore* core = cs->core;
  // The callback is queued because mu is held here, and the lambda takes mu itself, so the
  // deferred list has to run with the lock free. The weak pointer lets the stream go away in the
  // meantime; core is a raw pointer and must outlive the queue.
  core->deferred.push_back([core, weak] {
    auto st = weak.lock();
    if (!st) return;
    std::function<void()> fn;
    {
      MutexLock lock(core->mu);
      st->readable_pending = false;
      fn = st->on_readable;
    }
    // Runs on a copy made under the lock, since on_readable may be replaced or cleared by another
    // thread once mu is released.
    if (fn) fn();
  });
}

int on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                        const uint8_t* data, size_t datalen, void* user_data, void*) {
  ConnState* cs = state_of(user_data);
  auto it = cs->streams.find(stream_id);
  if (it == cs->streams.end()) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  auto& st = it->second;
  // A released stream has no reader to give credit back through consumed(), so it is returned
  // here. Otherwise the bytes would count against the connection window for good and slow every
  // other stream.
  if (st->released) {
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
  } else {
    // No credit is returned for bytes that are kept. consumed() does that once they are read,
    // which bounds how much a slow reader can let pile up.
    st->append_received(data, datalen);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->recv_eof = true;
  notify_readable(cs, st);
  return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                void* user_data, void*) {
  ConnState* cs = state_of(user_data);
  auto it = cs->streams.find(stream_id);
  if (it == cs->streams.end()) return 0;
  auto& st = it->second;
  // ngtcp2 reports acknowledgements in order and without gaps, so the end of this range covers
  // everything before it: offset 1000 with datalen 500 means the first 1500 bytes have arrived.
  st->mark_acked(offset + datalen);
  // The min keeps the unsigned subtraction from wrapping when more than the limit is
  // unacknowledged. Waiting for kSendWakeRoom spares a writer from waking for every small
  // acknowledgement.
  if (StreamState::kSendBufferLimit - std::min(st->unacked(), StreamState::kSendBufferLimit) >=
      StreamState::kSendWakeRoom)
    cs->core->wake_stream(st);  // a writer may be waiting for this room
  return 0;
}

// Queues a hand-over of the waiting streams to on_stream; without a handler they stay for
// accept_stream. If several streams open before the queue runs, the first lambda swaps out the
// whole deque and the later ones find it empty.
void deliver_incoming(ConnState* cs) {
  if (!cs->on_stream) return;
  EndpointCore* core = cs->core;
  std::weak_ptr<ConnState> weak = cs->shared_from_this();
  core->deferred.push_back([core, weak] {
    auto cs = weak.lock();
    if (!cs) return;
    std::deque<std::shared_ptr<StreamState>> batch;
    std::function<void(std::shared_ptr<StreamState>)> fn;
    {
      MutexLock lock(core->mu);
      // The handler may have been taken away since this was queued (its connection let go, as
      // a host does with a connection past its quota): the streams stay for accept_stream.
      if (!cs->on_stream) return;
      batch.swap(cs->incoming_streams);
      fn = cs->on_stream;
    }
    for (auto& st : batch) fn(st);
  });
}

int on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  ConnState* cs = state_of(user_data);
  // make_params allows the peer no unidirectional streams, so only bidirectional ones get a state.
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto st = std::make_shared<StreamState>();
  st->id = stream_id;
  cs->streams[stream_id] = st;
  cs->incoming_streams.push_back(st);
  cs->core->conn_waiters_due = true;  // accept_stream()
  deliver_incoming(cs);
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data,
                    void*) {
  ConnState* cs = state_of(user_data);
  auto it = cs->streams.find(stream_id);
  if (it != cs->streams.end()) {
    auto st = it->second;
    st->transport_closed = true;
    // Only the send side is dropped. Bytes received but not yet read stay in the state for whoever
    // still holds it.
    st->drop_send_buffer();
    // A close without a FIN has to surface as an error, or a reader would take cut-off data for
    // the whole. If a FIN or a reset came earlier, its outcome stands.
    if (!st->recv_eof) {
      st->recv_eof = true;
      if (st->recv_error.empty()) st->recv_error = "stream closed before its end";
    }
    notify_readable(cs, st);
    cs->streams.erase(it);
  }
  // Peers open streams all day: return the credit of every stream of theirs that ends.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                    void* user_data, void*) {
  ConnState* cs = state_of(user_data);
  auto it = cs->streams.find(stream_id);
  if (it == cs->streams.end()) return 0;
  auto& st = it->second;
  // A reset that comes after the FIN changes nothing, because the reader already has a complete
  // stream.
  if (!st->recv_eof) {
    st->recv_eof = true;
    st->recv_error = "stream reset by peer (code " + std::to_string(app_error_code) + ")";
  }
  notify_readable(cs, st);
  return 0;
}

int on_stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t app_error_code,
                           void* user_data, void*) {
  ConnState* cs = state_of(user_data);
  auto it = cs->streams.find(stream_id);
  if (it == cs->streams.end()) return 0;
  auto& st = it->second;
  // The first error is kept, so a later close does not overwrite the cause a writer sees.
  if (st->send_error.empty())
    st->send_error = "peer stopped reading (code " + std::to_string(app_error_code) + ")";
  cs->core->wake_stream(st);  // a writer waiting for room now fails
  return 0;
}

int on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  ConnState* cs = state_of(user_data);
  // open_stream() waiting for credit. Only a connection that has been handed out can have such
  // a waiter: the credit a handshake brings would only wake its dialer, or every acceptor, for
  // nothing.
  if (cs->phase == ConnState::Phase::Established) cs->core->conn_waiters_due = true;
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  ConnState* cs = state_of(user_data);
  // A stream that ran out of window usually still sits in send_queue, and then queue_send does
  // nothing. The retry comes from read_packet, which marks the connection dirty after the packet
  // that brought the credit.
  if (StreamState* st = find_stream(cs, stream_id)) cs->queue_send(*st);
  return 0;
}

void on_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, destlen);
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* user_data) {
  ConnState* cs = state_of(user_data);
  random_cid(*cid, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, cs->core->reset_secret,
                                                   sizeof cs->core->reset_secret, cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The id is raw bytes and may contain zeros, so the key is built with an explicit length. Each
  // id is kept in both cids and by_cid, and on_remove_connection_id takes it out of both; the two
  // must change together.
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  cs->cids.push_back(key);
  cs->core->by_cid[key] = cs->shared_from_this();
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState* cs = state_of(user_data);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  cs->core->by_cid.erase(key);
  std::erase(cs->cids, key);
  return 0;
}

// If nothing was negotiated, alpn keeps its earlier value, which for a client is the one protocol
// it offered.
void record_alpn(ConnState* cs) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(cs->tls, &proto) == 0)
    cs->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnState* cs = state_of(user_data);
  record_alpn(cs);
  if (!cs->peer_id) return NGTCP2_ERR_CALLBACK_FAILURE;  // the verify callback never ran
  // A client stays in Handshaking at this point. In TLS 1.3 it completes before the server has
  // checked its certificate, so the dial may only count as successful in on_handshake_confirmed.
  if (cs->is_server) {
    // For a server, completion is confirmation.
    cs->phase = ConnState::Phase::Established;
    cs->confirmed = true;
    cs->in_accept_queue = true;
    cs->core->accept_queue.push_back(cs->shared_from_this());
    cs->core->conn_waiters_due = true;
  }
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  ConnState* cs = state_of(user_data);
  if (!cs->is_server) {
    cs->phase = ConnState::Phase::Established;
    cs->confirmed = true;
    cs->settle_dial();  // connect(), at once rather than at the end of this turn
  }
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

// Runs inside the TLS handshake, once the peer's certificate has arrived. A refusal fails
// the handshake of this connection only.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* cs = static_cast<ConnState*>(ref->user_data);
  // The cache belongs to the core and is shared by its connections; holding mu is what serialises
  // its use.
  auto id = cs->core->peer_ids.peer_id(session);
  if (!id) {
    // Written here because read_packet fills in a general text only when close_reason is still
    // empty, so the precise cause reaches the caller.
    cs->close_reason = "peer presented no Ed25519 certificate";
    return -1;
  }
  // Without an expected peer, any certificate that names a node passes and its id is recorded.
  if (cs->expected_peer && *id != *cs->expected_peer) {
    cs->close_reason = "peer key " + node_id_hex(*id) + " is not the dialed node id " +
                       node_id_hex(*cs->expected_peer);
    return -1;
  }
  cs->peer_id = *id;
  return 0;
}

// Packet protection and the TLS exchange go to ngtcp2's stock functions, while the on_ functions
// keep ConnState in step. The roles differ only in how they begin: a server derives its first keys
// from the client's Initial, whereas a client starts the handshake itself and has to handle a
// Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  return cb;
}

// An address that does not parse counts as remote, which leaves the ordinary packet sizes in
// force.
bool is_on_this_host(const ngtcp2_addr& addr) {
  auto peer = SocketAddr::from_sockaddr(addr.addr, addr.addrlen);
  return peer && peer->is_on_this_host();
}

ngtcp2_settings make_settings(const EndpointCore& core, uint64_t ts, const ngtcp2_path& path) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  if (is_on_this_host(path.remote)) {
    settings.max_tx_udp_payload_size = kLoopbackUdpPayload;
    // Raising the size alone would have no effect at first, as ngtcp2 holds packets to 1200 bytes
    // until path MTU discovery allows more.
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  // Ceilings for ngtcp2's automatic growth: a stream window can go from 1 to 16 MiB, the
  // connection's from 4 to 32 MiB.
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  // ngtcp2 durations are nanoseconds and the count is cast without conversion, so
  // core.idle_timeout must already be in nanoseconds. The same value bounds the handshake and, in
  // make_params, idleness.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(core.idle_timeout.count());
  return settings;
}

ngtcp2_transport_params make_params(const EndpointCore& core) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Local" covers streams this side opens and "remote" those the peer opens; both get the same
  // initial window.
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxStreamsBidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(core.idle_timeout.count());
  return params;
}

// Needs cs.conn to exist, since the last step attaches the session to it. The error returns clean
// up nothing: what was already made stays in cs and ~ConnState frees it.
Result<void, std::string> init_tls(ConnState& cs) {
  EndpointCore& core = *cs.core;
  unsigned flags = cs.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT;
  // Our peers always speak X25519, the first group we offer: one key share is enough and
  // saves the client a second key generation per dial.
  if (!cs.is_server) flags |= GNUTLS_KEY_SHARE_TOP;
  // QUIC does not use TLS's EndOfEarlyData message, so it is switched off.
  int rv = gnutls_init(&cs.tls, flags | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return Err{std::string("TLS init: ") + gnutls_strerror(rv)};
  rv = gnutls_priority_set(cs.tls, core.priority);
  if (rv < 0) return Err{std::string("TLS priority: ") + gnutls_strerror(rv)};
  rv = cs.is_server ? ngtcp2_crypto_gnutls_configure_server_session(cs.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(cs.tls);
  if (rv != 0) return Err{std::string("TLS QUIC configuration failed")};
  // The session points to conn_ref and conn_ref to cs. verify_peer and ngtcp2's TLS functions
  // follow this chain back to the connection, so cs must stay at the same address for as long as
  // the session lives.
  cs.conn_ref.get_conn = get_conn;
  cs.conn_ref.user_data = &cs;
  gnutls_session_set_ptr(cs.tls, &cs.conn_ref);
  auto creds = (cs.is_server || core.present_client_certificate)
                   ? core.identity->credentials()
                   : core.identity->anonymous_credentials();
  rv = gnutls_credentials_set(cs.tls, GNUTLS_CRD_CERTIFICATE, creds);
  if (rv < 0) return Err{std::string("TLS credentials: ") + gnutls_strerror(rv)};
  // A TLS server asks for no client certificate unless told to. Requiring one gives verify_peer a
  // node id for the dialer.
  if (cs.is_server) gnutls_certificate_server_set_request(cs.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(cs.tls, verify_peer);

  std::vector<gnutls_datum_t> protos;
  // A server lists everything the endpoint accepts, a client just the protocol it dials, so a
  // client's handshake can only succeed with that one.
  if (cs.is_server) {
    for (const auto& a : core.alpns)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
  } else {
    protos.push_back(
        {reinterpret_cast<unsigned char*>(cs.alpn.data()), static_cast<unsigned>(cs.alpn.size())});
  }
  rv = gnutls_alpn_set_protocols(cs.tls, protos.data(), protos.size(), GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return Err{std::string("TLS ALPN: ") + gnutls_strerror(rv)};
  ngtcp2_conn_set_tls_native_handle(cs.conn, cs.tls);
  return {};
}

// Digits come out lowest first and are inserted at the front: 296 gives 8, then 28, then 128, so
// "0x128". The do-while makes zero come out as "0x0".
std::string hex_code(uint64_t code) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[code & 15]);
    code >>= 4;
  } while (code);
  return "0x" + out;
}

}  // namespace

// len must not exceed NGTCP2_MAX_CIDLEN, the size of the buffer inside ngtcp2_cid.
void random_cid(ngtcp2_cid& cid, size_t len) {
  cid.datalen = len;
  randombytes_buf(cid.data, len);
}

Result<void, std::string> init_client(ConnState& cs, const ngtcp2_path& path,
                                      const ngtcp2_cid& dcid, const ngtcp2_cid& scid, uint64_t ts) {
  auto callbacks = make_callbacks(false);
  auto settings = make_settings(*cs.core, ts, path);
  auto params = make_params(*cs.core);
  // The last argument comes back as user_data in every callback, where state_of casts it to
  // ConnState. The settings, parameters and callback table can be locals because ngtcp2 copies
  // them.
  int rv = ngtcp2_conn_client_new(&cs.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, &cs);
  if (rv != 0) return Err{std::string("QUIC client: ") + ngtcp2_strerror(rv)};
  ngtcp2_conn_set_keep_alive_timeout(cs.conn,
                                     static_cast<ngtcp2_duration>(cs.core->keep_alive.count()));
  return init_tls(cs);
}

Result<void, std::string> init_server(ConnState& cs, const ngtcp2_path& path,
                                      const ngtcp2_pkt_hd& hd, const ngtcp2_cid& scid,
                                      uint64_t ts) {
  auto callbacks = make_callbacks(true);
  auto settings = make_settings(*cs.core, ts, path);
  auto params = make_params(*cs.core);
  params.original_dcid = hd.dcid;  // a server must always name the client's first DCID
  // The client's source id is passed as the destination id, since that is the name it wants
  // packets addressed to.
  int rv = ngtcp2_conn_server_new(&cs.conn, &hd.scid, &scid, &path, hd.version, &callbacks,
                                  &settings, &params, nullptr, &cs);
  if (rv != 0) return Err{std::string("QUIC server: ") + ngtcp2_strerror(rv)};
  ngtcp2_conn_set_keep_alive_timeout(cs.conn,
                                     static_cast<ngtcp2_duration>(cs.core->keep_alive.count()));
  return init_tls(cs);
}

// The connection goes before the session it refers to. After finalize both are null, so nothing is
// freed twice.
ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// The flag keeps a stream in send_queue at most once; write_packets clears it when it takes the
// stream out. Without that, a busy stream would get several turns per round.
void ConnState::queue_send(StreamState& st) {
  if (st.in_send_queue || !st.has_pending_send()) return;
  st.in_send_queue = true;
  send_queue.push_back(st.id);
  core->mark_dirty(*this);
}

// Gives n read bytes back to the stream and connection windows. The result is true when the credit
// is worth announcing at once: kCreditWakeBytes have gathered across the connection's streams, or
// this stream's buffer is empty and its sender may be stalled. Smaller amounts only add up while
// more data waits to be read.
bool ConnState::consumed(StreamState& st, size_t n) {
  if (n == 0 || !conn || phase == Phase::Closed) return false;
  ngtcp2_conn_extend_max_stream_offset(conn, st.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  core->mark_dirty(*this);
  credit_unannounced += n;
  if (credit_unannounced < kCreditWakeBytes && st.recv_buffered > 0) return false;
  credit_unannounced = 0;
  return true;
}

std::string ConnState::closed_text() const {
  return close_reason.empty() ? std::string("connection closed") : close_reason;
}

// Success marks the connection dirty, so that replies get written, and a discarded packet is
// ignored. Every other result ends the connection: silently if the peer closed it or ngtcp2 says
// to drop it, otherwise after telling the peer why.
void ConnState::read_packet(const ngtcp2_path& path, const uint8_t* data, size_t len, uint64_t ts) {
  if (!conn || phase == Phase::Closed) return;
  int rv = ngtcp2_conn_read_pkt(conn, &path, nullptr, data, len, ts);
  if (rv == 0) {
    core->mark_dirty(*this);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    std::string text = "closed by peer";
    if (ccerr.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
        ccerr.error_code != 0) {
      text += " (transport error " + hex_code(ccerr.error_code);
      // QUIC carries a TLS alert as 0x100 plus its number: 0x178 passes the mask test, and its low
      // byte gives alert 120.
      if ((ccerr.error_code & ~uint64_t{0xff}) == 0x100)
        text += ", TLS alert " + std::to_string(ccerr.error_code & 0xff);
      text += ")";
    }
    if (ccerr.reasonlen > 0)
      text += ": " + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    finalize(close_reason.empty() ? text : close_reason);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    finalize("connection dropped");
    return;
  }
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  if (close_reason.empty()) {
    close_reason = rv == NGTCP2_ERR_CRYPTO ? "TLS handshake failed" : ngtcp2_strerror(rv);
    // Alert 120 is TLS's no_application_protocol, which arises because init_tls makes ALPN
    // mandatory.
    if (rv == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn) == 120)
      close_reason = "no common protocol identifier";
  }
  // The close packet has to be written first, because finalize deletes conn.
  send_close(rv, ts);
  finalize(close_reason);
}

// The error picks the kind of close: a TLS failure carries its alert, any other ngtcp2 error
// becomes a transport error, and 0 is an orderly application close with code 0. The callers here
// finalize right after, so the packet is sent once and not repeated if lost.
void ConnState::send_close(int liberr, uint64_t ts) {
  if (!conn) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else if (liberr != 0)
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  else
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  std::vector<uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, ts);
  if (n > 0) core->send_packet(*this, buf.data(), static_cast<size_t>(n));
}

void ConnState::handle_expiry(uint64_t ts) {
  if (!conn || phase == Phase::Closed) return;
  // Calling early is harmless: with an expiry of 500 and ts of 400 nothing happens.
  if (ngtcp2_conn_get_expiry(conn) > ts) return;
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv == 0) {
    // An expired timer often means something is due, such as a loss probe or a keep-alive, and
    // write_packets is what sends it.
    core->mark_dirty(*this);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // QUIC ends an idle connection without a packet, so no close is sent. The text is chosen
    // before finalize changes phase; an idle end while still handshaking means nobody replied.
    finalize(phase == Phase::Handshaking ? "peer did not answer" : "idle timeout");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finalize("handshake timed out");
  } else {
    send_close(rv, ts);
    finalize(ngtcp2_strerror(rv));
  }
}

// Builds packets from the queued streams until ngtcp2 has no more to send, congestion control or
// pacing holds it back, or the burst limit is reached. With the MORE flag a packet stays open
// after taking a stream's data, so several small streams can share one.
void ConnState::write_packets(uint64_t ts) {
  if (!conn || phase == Phase::Closed) return;
  // A local close does not wait for queued data; finalize drops whatever has not been sent.
  if (close_requested) {
    send_close(0, ts);
    finalize("connection closed locally");
    return;
  }
  size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // A quantum of 64000 with packets of 16000 gives 4 packets, and a quantum below one packet still
  // gives 1, so a burst can always make progress.
  size_t max_packets = std::clamp<size_t>(quantum / max_size, 1, kMaxPacketsPerBurst);
  // Packets are laid end to end and leave together; a run of one size is what a segmented
  // UDP send takes, so a shorter packet ends the run and a longer one starts the next.
  uint8_t* batch = core->tx_batch.data();
  size_t capacity = core->tx_batch.size();
  size_t used = 0, segment = 0, in_batch = 0;
  auto flush = [&] {
    if (used > 0) core->send_packets(*this, batch, used, segment);
    used = 0;
    in_batch = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<int64_t> blocked;
  size_t packets = 0;

  for (;;) {
    StreamState* st = nullptr;
    // Picks the first stream that has data and is not blocked. Erasing a finished entry leaves i
    // alone, as the next one moves into its place. Blocked streams keep their place in the queue,
    // but the blocked list lasts for this call only, so the next call tries them again.
    for (size_t i = 0; i < send_queue.size();) {
      int64_t id = send_queue[i];
      StreamState* candidate = find_stream(this, id);
      if (!candidate || !candidate->has_pending_send()) {
        if (candidate) candidate->in_send_queue = false;
        send_queue.erase(send_queue.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) {
        ++i;
        continue;
      }
      if (i != 0) {  // bring the chosen stream to the front for the bookkeeping below
        send_queue.erase(send_queue.begin() + static_cast<std::ptrdiff_t>(i));
        send_queue.push_front(id);
      }
      st = candidate;
      break;
    }

    ngtcp2_vec vec[16];
    size_t nvec = 0;
    // With no stream chosen, -1 still lets ngtcp2 send its own frames, such as acknowledgements
    // and window updates, and finishes a packet left open by MORE.
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool reaches_end = false;
    if (st) {
      sid = st->id;
      nvec = st->gather(vec, 16, reaches_end);
      // The FIN is offered only when the gathered pieces reach the last queued byte; if 16 pieces
      // fall short of it, the FIN waits for a later pass.
      if (st->fin_requested && reaches_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // A packet is built in place and may need max_size bytes. While one stays open, used does not
    // change, so later passes keep writing into the same spot, as ngtcp2 requires.
    if (capacity - used < max_size) flush();
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch + used, max_size, &datalen, flags,
                                       sid, vec, nvec, ts);
    // This comes before the error check because WRITE_MORE is a negative result that still reports
    // accepted bytes. A datalen of 0 counts too: it can be a bare FIN.
    if (st && datalen >= 0) {
      st->sent += static_cast<uint64_t>(datalen);
      // ngtcp2 leaves the FIN off when it takes only part of the data: with 3000 bytes queued and
      // 1200 accepted, sent is not yet queued and the FIN is offered again.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->queued) st->fin_sent = true;
      if (!st->has_pending_send()) {
        st->in_send_queue = false;
        send_queue.pop_front();
      } else if (send_queue.size() > 1) {
        send_queue.pop_front();  // round robin between streams
        send_queue.push_back(st->id);
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The trouble concerns this stream alone. The loop goes on because a packet may still be
        // open, and other streams may have data.
        if (st) blocked.push_back(st->id);
        if (st && n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Shut for writing, ngtcp2 may still hold frames of what it was given; a stream it no
          // longer knows holds nothing.
          if (n == NGTCP2_ERR_STREAM_SHUT_WR)
            st->stop_sending();
          else
            st->drop_send_buffer();
          // A FIN that was asked for can no longer go out, so it is marked as dealt with.
          st->fin_sent = st->fin_requested;
          if (st->send_error.empty()) st->send_error = "stream closed for sending";
          if (auto it = streams.find(st->id); it != streams.end()) core->wake_stream(it->second);
        }
        continue;
      }
      // Finished packets leave ahead of the close, while the connection still exists.
      flush();
      close_reason = std::string("QUIC write failed: ") + ngtcp2_strerror(static_cast<int>(n));
      send_close(static_cast<int>(n), ts);
      finalize(close_reason);
      return;
    }
    // Zero means there is nothing to send now, or that congestion control or pacing forbids it.
    if (n == 0) break;
    size_t len = static_cast<size_t>(n);
    // After one packet of 1200 bytes, one of 1400 cannot join the run: the first is sent, and the
    // second moves to the front and starts a run of 1400. Source and destination overlap in that
    // case, hence memmove.
    if (in_batch > 0 && len > segment) {
      core->send_packets(*this, batch, used, segment);
      std::memmove(batch, batch + used, len);
      used = 0;
      in_batch = 0;
    }
    if (in_batch == 0) segment = len;
    used += len;
    ++in_batch;
    // Only the last piece of a segmented send may be shorter, so sizes 1400, 1400, 300 leave
    // together as soon as the third is built.
    if (len < segment || in_batch == kMaxSegments) flush();
    if (++packets >= max_packets) break;
  }
  flush();
  // Before the first RTT sample the pacing rate would come from the default initial RTT
  // (333 ms): a handshake flight would then wait tens of milliseconds for its turn.
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn, &cstat);
  // UINT64_MAX stands for no sample yet. From the first sample on, this counts the burst against
  // the pacing rate and sets when the next packets may go.
  if (cstat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// Ends the wait in connect(), on success or failure alike. It may be called twice:
// on_handshake_confirmed settles the dial and a later finalize finds it done. Setting the flag
// under dial_mu keeps a dialer about to sleep from missing the wake. dial_mu is taken while mu is
// held, so the reverse order would risk deadlock.
void ConnState::settle_dial() {
  if (is_server) return;
  {
    MutexLock lock(dial_mu);
    if (dial_settled) return;
    dial_settled = true;
  }
  dial_cv.notify_all();
}

// Ends the connection once; later calls return at the phase check, so the first reason stands. It
// must not be called from an ngtcp2 callback, because it deletes the connection ngtcp2 is working
// on. The callbacks here return an error instead, and read_packet finalizes afterwards.
void ConnState::finalize(std::string reason) {
  if (phase == Phase::Closed) return;
  bool was_established = phase == Phase::Established;
  phase = Phase::Closed;
  core->conn_waiters_due = true;
  if (close_reason.empty()) close_reason = std::move(reason);
  // Comes after phase and close_reason are set, so a woken dialer finds the outcome in place.
  settle_dial();
  for (auto& [id, st] : streams) {
    // A stream that already reached its end keeps it; only unfinished ones report the loss.
    // notify_readable merely queues callbacks, so no user code can change the map during this
    // loop.
    if (!st->recv_eof) {
      st->recv_eof = true;
      st->recv_error = "connection lost: " + close_reason;
    }
    if (st->send_error.empty()) st->send_error = "connection lost: " + close_reason;
    st->drop_send_buffer();
    notify_readable(this, st);
  }
  streams.clear();
  send_queue.clear();
  core->forget(*this);
  if (conn) {
    ngtcp2_conn_del(conn);
    // Null makes late calls such as consumed, read_packet and send_close return early when a
    // reader or timer still holds this object.
    conn = nullptr;
  }
  if (tls) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
  // A dial that failed is reported through settle_dial alone. The queued lambda holds a copy of
  // the callback and not this, so it can run after the ConnState is gone.
  if (on_closed && was_established) {
    auto fn = on_closed;
    core->deferred.push_back([fn] { fn(); });
  }
}

}  // namespace qel::net::detail
