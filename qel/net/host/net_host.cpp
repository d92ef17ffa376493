#include "qel/net/host/net_host.hpp"

#include <pthread.h>

#include <algorithm>
#include <set>

#include "qel/base/mutex.hpp"
#include "qel/net/host/op_bound.hpp"
#include "qel/net/quic/alpn.hpp"

namespace qel::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAcceptPoll = std::chrono::milliseconds(200);

// What peers' streams may keep unread, per connection and for the whole host.
constexpr size_t kConnUnread = 4u << 20;
constexpr size_t kHostUnread = 64u << 20;

struct NetConn {
  std::string remote_id_hex;
  std::shared_ptr<QuicConnection> connection;  // none for the loopback connection
  std::shared_ptr<UnreadBudget> unread = std::make_shared<UnreadBudget>(kConnUnread);
};

IoError not_found(const char* what, uint64_t id) {
  return IoError::make(IoKind::NotFound, std::string("no such ") + what + " " + std::to_string(id));
}

void name_thread(std::thread& t) {
  pthread_setname_np(t.native_handle(), "qel-broker-net");
}

}  // namespace

struct NetHost::Shared : std::enable_shared_from_this<NetHost::Shared> {
  PresenceLog presence;
  std::atomic<uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<uint64_t, NetConn> conns;
  std::atomic<uint64_t> next_stream_id{1};
  mutable Mutex streams_mu;
  std::map<uint64_t, std::shared_ptr<NetStream>> streams GUARDED_BY(streams_mu);
  static constexpr size_t kMinPruneMark = 1024;
  size_t prune_mark GUARDED_BY(streams_mu) = kMinPruneMark;
  const std::shared_ptr<UnreadBudget> unread = std::make_shared<UnreadBudget>(kHostUnread);
  size_t max_streams = 0;

  // Whether the table holds all the streams it may, after letting go of those done with.
  bool table_full() {
    auto count = [this] {
      MutexLock lock(streams_mu);
      return streams.size();
    };
    if (count() < max_streams) return false;
    const auto done = take_done_streams();  // let go after the count below
    return count() >= max_streams;
  }

  // Whether the stream can go: nothing more can happen on it that anyone will ask about. Either
  // everything happened and was read: both directions ended (this side finished or broken, or
  // its connection gone) and what arrived reached a reader. Or nobody reads it now and nobody
  // will: a reader followed it and left, and this side is done or its connection gone (what the
  // peer sends after that is dropped, and the peer is told to stop); or it is a peer's stream
  // that never had a byte and ended or lost its connection, which no dispatcher takes up. A
  // stream nobody has followed yet stays for its first reader (the opener, or the dispatcher).
  static bool done_with(const NetStream& s, const std::set<uint64_t>& live_conns) {
    const StreamBuffer::Delivery d = s.buffer.delivery();
    const bool conn_gone = live_conns.count(s.conn_id) == 0;
    const bool send_done = s.send_closed.load() || conn_gone;
    if (d.finished && d.delivered && send_done) return true;
    if (d.subscribed) return false;
    if (!d.followed) return !s.initiated_locally && d.next_seq == 0 && (d.finished || conn_gone);
    return send_done;
  }

  // Takes the finished, fully delivered streams out of the table, so that it does not grow with
  // every stream a long-lived daemon ever had. The caller lets them go after the lock: a QUIC
  // stream's handle takes the endpoint's lock as it goes.
  std::vector<std::shared_ptr<NetStream>> take_done_streams() {
    std::set<uint64_t> live;
    {
      std::lock_guard lock(conns_mu);
      for (const auto& [id, conn] : conns) live.insert(id);
    }
    std::vector<std::shared_ptr<NetStream>> done;
    MutexLock lock(streams_mu);
    for (auto it = streams.begin(); it != streams.end();) {
      if (done_with(*it->second, live)) {
        done.push_back(std::move(it->second));
        it = streams.erase(it);
      } else {
        ++it;
      }
    }
    prune_mark = std::max<size_t>(kMinPruneMark, 2 * streams.size());
    return done;
  }

  // The same, only once the table has doubled since the last pass: cheap enough for every open.
  std::vector<std::shared_ptr<NetStream>> take_done_streams_when_grown() {
    {
      MutexLock lock(streams_mu);
      if (streams.size() < prune_mark) return {};
    }
    return take_done_streams();
  }

  // The budgets a stream of the connection counts its unread data against.
  StreamBuffer::Budgets budgets_of(const std::shared_ptr<UnreadBudget>& conn_unread) const {
    return {conn_unread, unread};
  }

  std::shared_ptr<NetStream> insert_stream(uint64_t conn_id, const std::string& remote,
                                           bool initiated_locally,
                                           const std::shared_ptr<UnreadBudget>& conn_unread) {
    auto ns = std::make_shared<NetStream>(next_stream_id.fetch_add(1, std::memory_order_relaxed),
                                          budgets_of(conn_unread));
    ns->conn_id = conn_id;
    ns->remote_id_hex = remote;
    ns->initiated_locally = initiated_locally;
    MutexLock lock(streams_mu);
    streams[ns->id] = ns;
    return ns;
  }

  // Registers the stream before its first byte can be read, then starts reading it. None when a
  // peer's stream finds the table full: it is dropped, which tells the peer to stop.
  std::optional<uint64_t> register_quic_stream(uint64_t conn_id, const std::string& remote,
                                               std::unique_ptr<QuicStream> stream,
                                               bool initiated_locally,
                                               const std::shared_ptr<UnreadBudget>& conn_unread) {
    if (!initiated_locally && table_full()) return std::nullopt;
    QuicStream* raw = stream.get();
    std::shared_ptr<NetStream> ns;
    {
      auto fresh = std::make_shared<NetStream>(
          next_stream_id.fetch_add(1, std::memory_order_relaxed), budgets_of(conn_unread));
      fresh->conn_id = conn_id;
      fresh->remote_id_hex = remote;
      fresh->initiated_locally = initiated_locally;
      fresh->quic = std::move(stream);
      MutexLock lock(streams_mu);
      streams[fresh->id] = fresh;
      ns = fresh;
    }
    std::weak_ptr<NetStream> weak = ns;
    ns->reader = [weak, raw] {
      auto ns = weak.lock();
      if (!ns) return;
      for (;;) {
        if (ns->buffer.must_pause()) {
          // Left in the QUIC stream, so the peer waits instead of the brain losing data or the
          // host keeping what nobody reads; read again once there is room.
          ns->buffer.resume_when_room([weak] {
            if (auto again = weak.lock()) again->quic->set_on_readable(again->reader);
          });
          return;
        }
        auto piece = raw->try_read(StreamBuffer::kMaxChunk);
        if (!piece.ok() || (piece->has_value() && (*piece)->empty())) {
          // A failed read and a clean end are not told apart.
          ns->buffer.finish();
          return;
        }
        if (!piece->has_value()) return;
        ns->buffer.push(std::move(**piece));
      }
    };
    raw->set_on_readable(ns->reader);
    return ns->id;
  }

  NetDialResult register_conn(std::shared_ptr<QuicConnection> conn) {
    uint64_t id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
    std::string remote = net::node_id_hex(conn->remote_id());
    auto conn_unread = std::make_shared<UnreadBudget>(kConnUnread);
    {
      std::lock_guard lock(conns_mu);
      conns[id] = NetConn{remote, conn, conn_unread};
    }
    presence.push("connected", id, remote);
    std::weak_ptr<Shared> weak = shared_from_this();
    conn->set_on_closed([weak, id, remote] {
      auto shared = weak.lock();
      if (!shared) return;
      std::shared_ptr<QuicConnection> gone;  // released outside the table lock
      {
        std::lock_guard lock(shared->conns_mu);
        auto it = shared->conns.find(id);
        if (it == shared->conns.end()) return;
        gone = std::move(it->second.connection);
        shared->conns.erase(it);
      }
      shared->presence.push("disconnected", id, remote);
    });
    conn->set_on_stream([weak, id, remote, conn_unread](std::unique_ptr<QuicStream> stream) {
      if (auto shared = weak.lock())
        (void)shared->register_quic_stream(id, remote, std::move(stream), false, conn_unread);
    });
    return NetDialResult{id, remote};
  }
};

IoResult<std::unique_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  EndpointSpec spec;
  spec.secret_key = config.secret_key;
  spec.relay = config.relay;
  spec.lan_lookup_off = config.lan_lookup_off;
  spec.alpns = {std::string(kAlpnNet), std::string(kAlpnPair)};
  spec.bind_mode = config.bind_mode;
  spec.port = config.port;
  auto endpoint = QuicEndpoint::bind(spec);
  if (!endpoint.ok()) return Err{IoError::make(IoKind::Other, endpoint.error().to_string())};

  std::unique_ptr<NetHost> host(new NetHost());
  host->endpoint_ = std::move(*endpoint);
  host->shared_ = std::make_shared<Shared>();
  host->shared_->max_streams = config.max_streams;
  host->own_key_ = host->endpoint_->id();
  host->seed_proof_ = std::move(config.seed_proof);
  host->pairing_responder_ = std::move(config.pairing_responder);
  host->accept_thread_ = std::thread([raw = host.get()] { raw->accept_loop(); });
  name_thread(host->accept_thread_);
  return host;
}

NetHost::~NetHost() {
  stopping_ = true;
  endpoint_->close();  // ends every connection, so pairing and proof workers end too
  if (accept_thread_.joinable()) accept_thread_.join();
  workers_.join_all();
}

void NetHost::accept_loop() {
  while (!stopping_ && !endpoint_->is_closed()) {
    auto conn = endpoint_->accept(Clock::now() + kAcceptPoll);
    if (conn) handle_incoming(std::move(*conn));
  }
}

void NetHost::handle_incoming(std::shared_ptr<QuicConnection> conn) {
  // A connection that gets no worker is closed unserved (with the last handle to it).
  auto spawn = [this](std::function<void()> work) {
    (void)workers_.start("qel-broker-net", std::move(work));
  };
  if (conn->alpn() == kAlpnPair) {
    // Pairing connections are served, never registered.
    if (!pairing_responder_) {
      conn->close();
      return;
    }
    spawn([responder = *pairing_responder_, conn] { responder(conn); });
    return;
  }
  if (!seed_proof_) {
    shared_->register_conn(std::move(conn));
    return;
  }
  json::Value own = addr_json();
  std::chrono::steady_clock::time_point deadline = Clock::now() + op_bound();
  spawn([gate = *seed_proof_, conn, own, deadline, shared = shared_] {
    if (gate(*conn, SeedProofRole::Acceptor, own, deadline)) {
      shared->register_conn(conn);
    } else {
      conn->close();  // dropped silently
    }
  });
}

uint64_t NetHost::conn_count() const {
  std::lock_guard lock(shared_->conns_mu);
  return shared_->conns.size();
}

std::string NetHost::node_id_hex() const {
  return net::node_id_hex(own_key_);
}

json::Value NetHost::addr_json() const {
  return net_addr_to_value(endpoint_->addr());
}

json::Value NetHost::remote_addr_json(uint64_t conn_id) const {
  std::shared_ptr<QuicConnection> conn;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end() || !it->second.connection) return nullptr;
    conn = it->second.connection;
  }
  NetAddr addr{conn->remote_id(), {}};
  for (const auto& ip : conn->remote_addrs()) addr.addrs.push_back(ip);
  if (addr.addrs.empty()) return nullptr;
  return net_addr_to_value(std::move(addr));
}

std::optional<std::string> NetHost::conn_remote_id_hex(uint64_t conn_id) const {
  std::lock_guard lock(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

std::optional<uint64_t> NetHost::applied_dial(uint64_t op_id) const {
  std::lock_guard lock(applied_mu_);
  auto it = applied_dials_.find(op_id);
  if (it == applied_dials_.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_applied_dial(uint64_t op_id, uint64_t conn_id) {
  std::lock_guard lock(applied_mu_);
  applied_dials_[op_id] = conn_id;
}

std::optional<uint64_t> NetHost::applied_stream_open(uint64_t op_id) const {
  std::lock_guard lock(applied_mu_);
  auto it = applied_stream_opens_.find(op_id);
  if (it == applied_stream_opens_.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_applied_stream_open(uint64_t op_id, uint64_t stream_id) {
  std::lock_guard lock(applied_mu_);
  applied_stream_opens_[op_id] = stream_id;
}

std::chrono::milliseconds NetHost::op_bound() const {
  return std::chrono::milliseconds(op_bound_ms_.load(std::memory_order_relaxed));
}

void NetHost::subscribe_presence(Subscriber subscriber, uint64_t from_seq) {
  shared_->presence.subscribe(std::move(subscriber), from_seq);
}

void NetHost::unsubscribe_presence(const Subscriber& subscriber) {
  shared_->presence.unsubscribe(subscriber);
}

IoResult<NetDialResult> NetHost::dial(const NetAddr& addr) {
  auto bound = op_bound();
  std::chrono::steady_clock::time_point deadline = Clock::now() + bound;
  json::Value own = addr_json();
  auto conn = endpoint_->connect(addr, std::string(kAlpnNet), deadline);
  if (!conn.ok()) {
    if (conn.error().deadline_expired) return Err{bound_exceeded(bound)};
    return Err{IoError::make(IoKind::Other, conn.error().to_string())};
  }
  if (seed_proof_) {
    bool proven = (*seed_proof_)(**conn, SeedProofRole::Dialer, own, deadline);
    if (!proven || Clock::now() >= deadline) {
      (*conn)->close();
      if (Clock::now() >= deadline) return Err{bound_exceeded(bound)};
      return Err{IoError::make(IoKind::Other, "seed-proof failed: peer is not a subnet member")};
    }
  }
  return shared_->register_conn(std::move(*conn));
}

NetDialResult NetHost::dial_loopback() {
  std::string own = node_id_hex();
  std::lock_guard lock(loopback_mu_);
  if (loopback_conn_) return NetDialResult{*loopback_conn_, own};
  uint64_t id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard conns_lock(shared_->conns_mu);
    shared_->conns[id] = NetConn{own, nullptr};
  }
  loopback_conn_ = id;
  return NetDialResult{id, own};
}

IoResult<uint64_t> NetHost::open_stream(uint64_t conn_id) {
  // Also pruned here, for a daemon whose streams are opened but never listed.
  const auto done = shared_->take_done_streams_when_grown();
  std::shared_ptr<QuicConnection> conn;
  std::string remote;
  std::shared_ptr<UnreadBudget> conn_unread;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return Err{not_found("conn", conn_id)};
    conn = it->second.connection;
    remote = it->second.remote_id_hex;
    conn_unread = it->second.unread;
  }
  if (!conn) {
    // The far end is registered first: it is what the local dispatcher finds as inbound.
    auto far = shared_->insert_stream(conn_id, remote, false, conn_unread);
    auto near = shared_->insert_stream(conn_id, remote, true, conn_unread);
    far->loopback_peer = near;
    near->loopback_peer = far;
    return near->id;
  }
  auto bound = op_bound();
  auto stream = conn->open_stream(Clock::now() + bound);
  if (!stream.ok()) {
    if (stream.error().kind == IoKind::TimedOut) return Err{bound_exceeded(bound)};
    return Err{IoError::make(IoKind::Other, stream.error().message)};
  }
  return *shared_->register_quic_stream(conn_id, remote, std::move(*stream), true, conn_unread);
}

IoStatus NetHost::send_on_stream(uint64_t stream_id, std::vector<uint8_t> bytes, bool finish) {
  std::shared_ptr<NetStream> ns;
  {
    MutexLock lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return Err{not_found("stream", stream_id)};
    ns = it->second;
  }
  auto bound = op_bound();
  std::chrono::steady_clock::time_point deadline = Clock::now() + bound;
  if (!ns->send_mu.try_lock_until(deadline)) return Err{bound_exceeded(bound)};
  TimedMutexHold send(ns->send_mu, std::adopt_lock);

  if (ns->quic) {
    if (!bytes.empty()) {
      auto written = ns->quic->write(bytes, deadline);
      if (!written.ok()) {
        ns->send_closed = true;  // a torn write breaks the send side for good
        if (written.error().kind == IoKind::TimedOut) return Err{bound_exceeded(bound)};
        return Err{IoError::make(IoKind::Other, written.error().message)};
      }
    }
    if (finish) {
      auto finished = ns->quic->finish(deadline);
      ns->send_closed = true;
      if (!finished.ok()) return Err{IoError::make(IoKind::Other, finished.error().message)};
    }
    return {};
  }

  auto peer = ns->loopback_peer.lock();
  if (!bytes.empty()) {
    if (ns->loopback_finished || !peer) {
      ns->send_closed = true;
      return Err{IoError::make(IoKind::BrokenPipe, "broken pipe")};
    }
    for (size_t at = 0; at < bytes.size(); at += StreamBuffer::kMaxChunk) {
      // A reader that holds too much, or nobody reading, holds the sender up as a full pipe
      // would.
      if (!peer->buffer.wait_for_room(deadline)) {
        if (at > 0) {
          // Part of the bytes went: what follows could only tear the record, so the send side
          // ends here and the reader sees the end.
          ns->loopback_finished = true;
          ns->send_closed = true;
          peer->buffer.finish();
        }
        return Err{bound_exceeded(bound)};
      }
      size_t n = std::min(StreamBuffer::kMaxChunk, bytes.size() - at);
      peer->buffer.push(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
  }
  if (finish && !ns->loopback_finished) {
    ns->loopback_finished = true;
    ns->send_closed = true;
    if (peer) peer->buffer.finish();
  }
  return {};
}

IoStatus NetHost::subscribe_stream(uint64_t stream_id, Subscriber subscriber, uint64_t from_seq) {
  std::shared_ptr<NetStream> ns;
  {
    MutexLock lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return Err{not_found("stream", stream_id)};
    ns = it->second;
  }
  ns->buffer.attach(std::move(subscriber), from_seq);
  return {};
}

void NetHost::unsubscribe_stream(uint64_t stream_id, const Subscriber& subscriber) {
  std::shared_ptr<NetStream> ns;
  {
    MutexLock lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return;
    ns = it->second;
  }
  ns->buffer.detach(subscriber);
}

size_t NetHost::buffered_bytes() const {
  MutexLock lock(shared_->streams_mu);
  size_t n = 0;
  for (const auto& [id, ns] : shared_->streams) n += ns->buffer.held_bytes();
  return n;
}

size_t NetHost::unread_bytes() const {
  return shared_->unread->used();
}

std::vector<NetStreamInfo> NetHost::list_streams() const {
  const auto done = shared_->take_done_streams();  // let go after the lock below
  MutexLock lock(shared_->streams_mu);
  std::vector<NetStreamInfo> out;
  out.reserve(shared_->streams.size());
  for (const auto& [id, ns] : shared_->streams)
    out.push_back(NetStreamInfo{id, ns->conn_id, ns->remote_id_hex, ns->buffer.next_seq(),
                                ns->buffer.finished(), ns->initiated_locally});
  return out;
}

}  // namespace qel::net
