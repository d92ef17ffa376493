#include "qel/net/host/net_host.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <set>

#include "qel/base/mutex.hpp"
#include "qel/net/host/op_bound.hpp"
#include "qel/net/host/remote_quotas.hpp"
#include "qel/net/quic/alpn.hpp"

namespace qel::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAcceptPoll = std::chrono::milliseconds(200);

struct NetConn {
  std::string remote_id_hex;
  std::shared_ptr<QuicConnection> connection;  // none for the loopback connection
  std::optional<RemoteQuotas::Charge> charge;  // for a connection a peer opened
};

IoError not_found(const char* what, uint64_t id) {
  return IoError::make(IoKind::NotFound, std::string("no such ") + what + " " + std::to_string(id));
}

void name_thread(std::thread& t) {
  pthread_setname_np(t.native_handle(), "qel-broker-net");
}

NetStreamInfo info_of(const NetStream& s) {
  return NetStreamInfo{s.id,
                       s.conn_id,
                       s.remote_id_hex,
                       s.buffer.next_seq(),
                       s.buffer.finished(),
                       s.initiated_locally};
}

}  // namespace

struct NetHost::Shared : std::enable_shared_from_this<NetHost::Shared> {
  Shared(const NetQuotas& q, std::string own, MemberTest is_member,
         std::chrono::milliseconds orphans)
      : quotas(q, own, std::move(is_member)), self(std::move(own)), orphan_after(orphans) {}

  PresenceLog presence;
  RemoteQuotas quotas;
  const std::string self;
  const std::chrono::milliseconds orphan_after;
  std::atomic<uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<uint64_t, NetConn> conns;
  std::atomic<uint64_t> next_stream_id{1};
  mutable Mutex streams_mu;
  std::map<uint64_t, std::shared_ptr<NetStream>> streams GUARDED_BY(streams_mu);
  // The streams of each connection, looked at again when it ends.
  std::map<uint64_t, std::set<uint64_t>> conn_streams GUARDED_BY(streams_mu);
  // Peers' streams that have had data, by the order in which their first data came.
  std::map<uint64_t, uint64_t> arrived GUARDED_BY(streams_mu);
  uint64_t last_arrival GUARDED_BY(streams_mu) = 0;
  // Streams changed since they were last looked at: only these may have become done, so letting
  // go of done streams costs what changed, not the size of the table.
  Mutex changed_mu;
  std::vector<uint64_t> changed GUARDED_BY(changed_mu);
  // Connections gone, by when their streams that nobody has read are let go.
  std::deque<std::pair<Clock::time_point, uint64_t>> orphan_checks GUARDED_BY(changed_mu);

  void note_changed(uint64_t stream_id) {
    MutexLock lock(changed_mu);
    changed.push_back(stream_id);
  }

  // Whether the stream can go: nothing more can happen on it that anyone will ask about. Either
  // everything happened and was read: both directions ended (this side finished or broken, or
  // its connection gone) and what arrived reached a reader. Or nobody reads it now and nobody
  // will: a reader followed it and left, and this side is done or its connection gone (what the
  // peer sends after that is dropped, and the peer is told to stop); it is a peer's stream that
  // this side ended before anyone read it (refused as it came); it is a peer's stream that never
  // had a byte and ended or lost its connection, which no dispatcher takes up; or nobody took up
  // a peer's stream by the orphan deadline after its connection went. Otherwise a stream nobody
  // has followed yet stays for its first reader (the opener, or the dispatcher).
  static bool done_with(const NetStream& s, const std::set<uint64_t>& live_conns) {
    const StreamBuffer::Delivery d = s.buffer.delivery();
    const bool conn_gone = live_conns.count(s.conn_id) == 0;
    const bool ended_here = s.send_closed.load();
    const bool send_done = ended_here || conn_gone;
    if (d.finished && d.delivered && send_done) return true;
    if (d.subscribed) return false;
    if (!d.followed) {
      if (s.initiated_locally) return false;
      return ended_here || s.orphaned.load() || (d.next_seq == 0 && (d.finished || conn_gone));
    }
    return send_done;
  }

  std::set<uint64_t> live_conns() const {
    std::set<uint64_t> live;
    std::lock_guard lock(conns_mu);
    for (const auto& [id, conn] : conns) live.insert(id);
    return live;
  }

  std::shared_ptr<NetStream> remove_locked(uint64_t id) REQUIRES(streams_mu) {
    auto it = streams.find(id);
    if (it == streams.end()) return nullptr;
    std::shared_ptr<NetStream> ns = std::move(it->second);
    streams.erase(it);
    if (auto c = conn_streams.find(ns->conn_id); c != conn_streams.end()) {
      c->second.erase(id);
      if (c->second.empty()) conn_streams.erase(c);
    }
    if (ns->arrival != 0) arrived.erase(ns->arrival);
    return ns;
  }

  // Takes the streams that are done out of the table: those changed since the last look, or
  // with `all` every one, so that the table does not grow with every stream a long-lived daemon
  // ever had and each remote's streams count only while they are held. What they held is let go
  // after the lock: a QUIC stream's handle takes the endpoint's lock as it goes.
  void let_go_of_done(bool all = false) {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> orphaned_conns;
    {
      MutexLock lock(changed_mu);
      ids.swap(changed);
      const auto now = Clock::now();
      while (!orphan_checks.empty() && orphan_checks.front().first <= now) {
        orphaned_conns.push_back(orphan_checks.front().second);
        orphan_checks.pop_front();
      }
    }
    if (!orphaned_conns.empty()) {
      MutexLock lock(streams_mu);
      for (uint64_t conn_id : orphaned_conns) {
        auto it = conn_streams.find(conn_id);
        if (it == conn_streams.end()) continue;
        for (uint64_t id : it->second) {
          streams.at(id)->orphaned = true;
          ids.push_back(id);
        }
      }
    }
    if (ids.empty() && !all) return;
    const std::set<uint64_t> live = live_conns();
    std::vector<std::shared_ptr<NetStream>> done;
    {
      MutexLock lock(streams_mu);
      if (all) {
        ids.clear();
        for (const auto& [id, ns] : streams) ids.push_back(id);
      }
      for (uint64_t id : ids) {
        auto it = streams.find(id);
        if (it != streams.end() && done_with(*it->second, live)) done.push_back(remove_locked(id));
      }
    }
    for (const auto& ns : done) quotas.release_stream(ns->charge);
  }

  size_t rows() const {
    MutexLock lock(streams_mu);
    return streams.size();
  }

  // The first data of a peer's stream: from now on it is listed among the arrived ones.
  void note_arrival(NetStream& ns) {
    MutexLock lock(streams_mu);
    if (ns.arrival != 0 || streams.count(ns.id) == 0) return;
    ns.arrival = ++last_arrival;
    arrived[ns.arrival] = ns.id;
  }

  // Pushes one read into the stream's buffer, noting a peer's stream's first data.
  void push(NetStream& ns, std::vector<uint8_t> bytes) {
    if (ns.buffer.push(std::move(bytes)) == 0 && !ns.initiated_locally) note_arrival(ns);
  }

  void end_send_side(NetStream& ns) {
    ns.send_closed = true;
    note_changed(ns.id);
  }

  std::shared_ptr<NetStream> make_stream(uint64_t conn_id, const std::string& remote,
                                         bool initiated_locally, RemoteQuotas::Charge charge) {
    const uint64_t id = next_stream_id.fetch_add(1, std::memory_order_relaxed);
    auto budgets = quotas.budgets(charge);
    auto ns = std::make_shared<NetStream>(id, std::move(charge), std::move(budgets),
                                          quotas.quotas().stream);
    ns->conn_id = conn_id;
    ns->remote_id_hex = remote;
    ns->initiated_locally = initiated_locally;
    ns->buffer.set_on_change([weak = weak_from_this(), id] {
      if (auto shared = weak.lock()) shared->note_changed(id);
    });
    return ns;
  }

  void insert(const std::shared_ptr<NetStream>& ns) {
    {
      MutexLock lock(streams_mu);
      streams[ns->id] = ns;
      conn_streams[ns->conn_id].insert(ns->id);
    }
    note_changed(ns->id);  // its connection may have gone already
  }

  // A loopback stream: this node's own, never refused.
  std::shared_ptr<NetStream> insert_stream(uint64_t conn_id, const std::string& remote,
                                           bool initiated_locally) {
    auto ns = make_stream(conn_id, remote, initiated_locally, quotas.local_stream(remote));
    insert(ns);
    return ns;
  }

  // Registers the stream before its first byte can be read, then starts reading it. None when a
  // peer's stream finds its remote's share, the strangers' pool or the table full: it is
  // refused as it comes, ended with no reply and the peer told to stop sending.
  std::optional<uint64_t> register_quic_stream(uint64_t conn_id, const std::string& remote,
                                               std::unique_ptr<QuicStream> stream,
                                               bool initiated_locally) {
    std::optional<RemoteQuotas::Charge> charge;
    if (initiated_locally) {
      charge = quotas.local_stream(remote);
    } else {
      charge = quotas.admit_stream(remote, rows());
      if (!charge) {
        let_go_of_done();  // what is done no longer counts
        charge = quotas.admit_stream(remote, rows());
      }
      if (!charge) {
        (void)stream->finish(Clock::now());
        return std::nullopt;  // dropping the handle stops the peer's sending
      }
    }
    QuicStream* raw = stream.get();
    auto ns = make_stream(conn_id, remote, initiated_locally, std::move(*charge));
    ns->quic = std::move(stream);
    insert(ns);
    std::weak_ptr<NetStream> weak = ns;
    std::weak_ptr<Shared> weak_shared = weak_from_this();
    ns->reader = [weak, weak_shared, raw] {
      auto ns = weak.lock();
      auto shared = weak_shared.lock();
      if (!ns || !shared) return;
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
        shared->push(*ns, std::move(**piece));
      }
    };
    raw->set_on_readable(ns->reader);
    return ns->id;
  }

  // Enters the connection in the table. `charge`: what a connection a peer opened counts
  // against; given back when it closes.
  NetDialResult register_conn(std::shared_ptr<QuicConnection> conn,
                              std::optional<RemoteQuotas::Charge> charge) {
    uint64_t id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
    std::string remote = net::node_id_hex(conn->remote_id());
    // A stranger's idle connection is not kept alive from this side: it ends at the idle timeout
    // unless the stranger keeps it alive itself, within its share of connections.
    if (charge && charge->stranger) conn->set_keep_alive(false);
    {
      std::lock_guard lock(conns_mu);
      conns[id] = NetConn{remote, conn, charge};
    }
    presence.push("connected", id, remote);
    std::weak_ptr<Shared> weak = shared_from_this();
    conn->set_on_closed([weak, id, remote] {
      auto shared = weak.lock();
      if (!shared) return;
      std::shared_ptr<QuicConnection> gone;  // released outside the table lock
      std::optional<RemoteQuotas::Charge> charge;
      {
        std::lock_guard lock(shared->conns_mu);
        auto it = shared->conns.find(id);
        if (it == shared->conns.end()) return;
        gone = std::move(it->second.connection);
        charge = std::move(it->second.charge);
        shared->conns.erase(it);
      }
      if (charge) shared->quotas.release_connection(*charge);
      shared->presence.push("disconnected", id, remote);
      shared->note_conn_gone(id);
    });
    conn->set_on_stream([weak, id, remote](std::unique_ptr<QuicStream> stream) {
      if (auto shared = weak.lock())
        (void)shared->register_quic_stream(id, remote, std::move(stream), false);
    });
    return NetDialResult{id, remote};
  }

  // A connection a peer opens, counted against its quotas. Past them, its newest connection
  // takes the place of its oldest one that holds no stream (a peer that dials again leaves the
  // old connection behind, kept alive from its side); with none such it is refused.
  std::optional<RemoteQuotas::Charge> admit_connection(const std::string& remote) {
    if (auto charge = quotas.admit_connection(remote)) return charge;
    if (!close_idle_conn_of(remote)) return std::nullopt;
    return quotas.admit_connection(remote);
  }

  bool close_idle_conn_of(const std::string& remote) {
    std::vector<uint64_t> ids;  // oldest first
    {
      std::lock_guard lock(conns_mu);
      for (const auto& [id, conn] : conns)
        if (conn.charge && conn.remote_id_hex == remote) ids.push_back(id);
    }
    std::optional<uint64_t> idle;
    {
      MutexLock lock(streams_mu);
      for (uint64_t id : ids)
        if (conn_streams.count(id) == 0) {
          idle = id;
          break;
        }
    }
    if (!idle) return false;
    NetConn gone;
    {
      std::lock_guard lock(conns_mu);
      auto it = conns.find(*idle);
      if (it == conns.end()) return false;
      gone = std::move(it->second);
      conns.erase(it);
    }
    quotas.release_connection(*gone.charge);
    presence.push("disconnected", *idle, remote);
    gone.connection->close();
    return true;
  }

  // The streams of a connection that ended are looked at again: some can go now, and those that
  // nobody takes up go at the orphan deadline.
  void note_conn_gone(uint64_t conn_id) {
    std::vector<uint64_t> ids;
    {
      MutexLock lock(streams_mu);
      auto it = conn_streams.find(conn_id);
      if (it == conn_streams.end()) return;
      ids.assign(it->second.begin(), it->second.end());
    }
    MutexLock lock(changed_mu);
    changed.insert(changed.end(), ids.begin(), ids.end());
    orphan_checks.emplace_back(Clock::now() + orphan_after, conn_id);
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
  spec.idle_timeout = config.idle_timeout;
  spec.keep_alive = config.keep_alive;
  spec.logger = config.logger;
  auto endpoint = QuicEndpoint::bind(spec);
  if (!endpoint.ok()) return Err{IoError::make(IoKind::Other, endpoint.error().to_string())};

  std::unique_ptr<NetHost> host(new NetHost());
  host->endpoint_ = std::move(*endpoint);
  host->own_key_ = host->endpoint_->id();
  host->shared_ = std::make_shared<Shared>(config.quotas, net::node_id_hex(host->own_key_),
                                           std::move(config.is_member), config.orphan_after);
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
    // Streams that are done go within a poll, whether or not anyone lists the table.
    shared_->let_go_of_done();
  }
}

void NetHost::handle_incoming(std::shared_ptr<QuicConnection> conn) {
  // Past its remote's share, the strangers' pool or the host's (and no idle connection of its
  // remote to take the place of): closed unserved. A connection counts from here, through its
  // pairing or seed proof, until it closes.
  auto charge = shared_->admit_connection(net::node_id_hex(conn->remote_id()));
  if (!charge) {
    conn->close();
    return;
  }
  auto shared = shared_;
  auto give_back = [shared, charge = *charge] { shared->quotas.release_connection(charge); };
  auto spawn = [&](std::function<void()> work) {
    if (workers_.start("qel-broker-net", std::move(work))) return;
    conn->close();
    give_back();
  };
  if (conn->alpn() == kAlpnPair) {
    // Pairing connections are served, never registered.
    if (!pairing_responder_) {
      conn->close();
      give_back();
      return;
    }
    spawn([responder = *pairing_responder_, conn, give_back] {
      responder(conn);
      conn->close();
      give_back();
    });
    return;
  }
  if (!seed_proof_) {
    shared_->register_conn(std::move(conn), std::move(charge));
    return;
  }
  json::Value own = addr_json();
  std::chrono::steady_clock::time_point deadline = Clock::now() + op_bound();
  spawn([gate = *seed_proof_, conn, own, deadline, shared, charge = *charge, give_back] {
    if (gate(*conn, SeedProofRole::Acceptor, own, deadline)) {
      shared->register_conn(conn, charge);
    } else {
      conn->close();  // dropped silently
      give_back();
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
  return shared_->register_conn(std::move(*conn), std::nullopt);
}

NetDialResult NetHost::dial_loopback() {
  std::string own = node_id_hex();
  std::lock_guard lock(loopback_mu_);
  if (loopback_conn_) return NetDialResult{*loopback_conn_, own};
  uint64_t id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard conns_lock(shared_->conns_mu);
    shared_->conns[id] = NetConn{own, nullptr, std::nullopt};
  }
  loopback_conn_ = id;
  return NetDialResult{id, own};
}

IoResult<uint64_t> NetHost::open_stream(uint64_t conn_id) {
  shared_->let_go_of_done();  // also here, for a daemon whose streams are opened but never listed
  std::shared_ptr<QuicConnection> conn;
  std::string remote;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return Err{not_found("conn", conn_id)};
    conn = it->second.connection;
    remote = it->second.remote_id_hex;
  }
  if (!conn) {
    // The far end is registered first: it is what the local dispatcher finds as inbound.
    auto far = shared_->insert_stream(conn_id, remote, false);
    auto near = shared_->insert_stream(conn_id, remote, true);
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
  return *shared_->register_quic_stream(conn_id, remote, std::move(*stream), true);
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
        shared_->end_send_side(*ns);  // a torn write breaks the send side for good
        if (written.error().kind == IoKind::TimedOut) return Err{bound_exceeded(bound)};
        return Err{IoError::make(IoKind::Other, written.error().message)};
      }
    }
    if (finish) {
      auto finished = ns->quic->finish(deadline);
      shared_->end_send_side(*ns);
      if (!finished.ok()) return Err{IoError::make(IoKind::Other, finished.error().message)};
    }
    return {};
  }

  auto peer = ns->loopback_peer.lock();
  if (!bytes.empty()) {
    if (ns->loopback_finished || !peer) {
      shared_->end_send_side(*ns);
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
          shared_->end_send_side(*ns);
          peer->buffer.finish();
        }
        return Err{bound_exceeded(bound)};
      }
      size_t n = std::min(StreamBuffer::kMaxChunk, bytes.size() - at);
      shared_->push(*peer,
                    std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
  }
  if (finish && !ns->loopback_finished) {
    ns->loopback_finished = true;
    shared_->end_send_side(*ns);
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
  return shared_->quotas.unread();
}

const RemoteQuotas& NetHost::quotas() const {
  return shared_->quotas;
}

std::vector<NetStreamInfo> NetHost::list_streams() const {
  shared_->let_go_of_done(true);
  MutexLock lock(shared_->streams_mu);
  std::vector<NetStreamInfo> out;
  out.reserve(shared_->streams.size());
  for (const auto& [id, ns] : shared_->streams) out.push_back(info_of(*ns));
  return out;
}

NetStreamsSince NetHost::list_streams_since(uint64_t after, size_t max) const {
  shared_->let_go_of_done();
  NetStreamsSince out{{}, after};
  MutexLock lock(shared_->streams_mu);
  for (auto it = shared_->arrived.upper_bound(after);
       it != shared_->arrived.end() && out.streams.size() < max; ++it) {
    out.streams.push_back(info_of(*shared_->streams.at(it->second)));
    out.last = it->first;
  }
  return out;
}

}  // namespace qel::net
