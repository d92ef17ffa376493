/*
 * Gives application threads a handle on one established connection whose state is shared with the
 * endpoint's network thread. Methods take the endpoint's mutex, then read or change the connection
 * state directly, or block on the endpoint's condition variable until the network thread changes
 * it. Work that belongs to the network thread is recorded under the lock, by marking the
 * connection dirty or queueing a deferred call, and the thread is kicked once the lock is
 * released.
 */
#include "qel/net/quic/quic_connection.hpp"

#include "qel/net/quic/quic_core.hpp"

namespace qel::net {

using detail::ConnState;

QuicConnection::QuicConnection(std::shared_ptr<detail::EndpointCore> core,
                               std::shared_ptr<detail::ConnState> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {
  // A connection is handed out only once its handshake is over, after which the peer's id and
  // the protocol never change: they are read without the lock, which the network thread may
  // still hold for the turn that confirmed the handshake.
  remote_id_ = conn_->peer_id.value_or(NodeId{});
  alpn_ = conn_->alpn;
}

// Clearing the handlers also breaks an ownership cycle: the stored stream handler holds the
// endpoint core, whose tables can hold this connection state.
QuicConnection::~QuicConnection() {
  MutexLock lock(core_->mu);
  conn_->on_stream = nullptr;
  conn_->on_closed = nullptr;
}

std::vector<SocketAddr> QuicConnection::remote_addrs() const {
  MutexLock lock(core_->mu);
  if (conn_->phase == ConnState::Phase::Closed) return {};
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&conn_->remote_sa),
                                        conn_->remote_len);
  if (!addr) return {};
  return {*addr};
}

IoResult<std::unique_ptr<QuicStream>> QuicConnection::open_stream(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(core_->mu);
  // The condition variable is shared by the whole endpoint, so a wake-up may concern another
  // connection. Each pass therefore checks for closure again before retrying the open.
  for (;;) {
    if (conn_->phase == ConnState::Phase::Closed || !conn_->conn)
      return Err{IoError::make(IoKind::BrokenPipe, conn_->closed_text())};
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_->conn, &id, nullptr);
    if (rv == 0) {
      auto st = std::make_shared<detail::StreamState>();
      st->id = id;
      st->local = true;
      conn_->streams[id] = st;
      return std::make_unique<QuicStream>(core_, conn_, st);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return Err{IoError::make(IoKind::Other, std::string("open stream: ") + ngtcp2_strerror(rv))};
    // Credit arrives with the peer's MAX_STREAMS, which wakes the connection waiters.
    if (core_->cv.wait_until(lock.native(), deadline) == std::cv_status::timeout)
      return Err{IoError::make(IoKind::TimedOut, "no stream credit from the peer")};
  }
}

IoResult<std::unique_ptr<QuicStream>> QuicConnection::accept_stream(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(core_->mu);
  bool ready = core_->cv.wait_until(lock.native(), deadline, [&] {
    return !conn_->incoming_streams.empty() || conn_->phase == ConnState::Phase::Closed;
  });
  // The queue is checked before the wait result, so streams that arrived before a close are still
  // delivered. With an empty queue, a true `ready` can only mean the connection closed.
  if (!conn_->incoming_streams.empty()) {
    auto st = conn_->incoming_streams.front();
    conn_->incoming_streams.pop_front();
    return std::make_unique<QuicStream>(core_, conn_, st);
  }
  if (!ready) return Err{IoError::make(IoKind::TimedOut, "no stream arrived")};
  return Err{IoError::make(IoKind::BrokenPipe, conn_->closed_text())};
}

void QuicConnection::set_on_stream(std::function<void(std::unique_ptr<QuicStream>)> fn) {
  {
    MutexLock lock(core_->mu);
    if (!fn) {
      conn_->on_stream = nullptr;
      return;
    }
    auto core = core_;
    // The handler is stored inside the connection state, so a strong reference here would make
    // that state own itself.
    std::weak_ptr<ConnState> weak = conn_;
    conn_->on_stream = [core, weak, fn](std::shared_ptr<detail::StreamState> st) {
      if (auto cs = weak.lock()) fn(std::make_unique<QuicStream>(core, cs, std::move(st)));
    };
    // Streams that arrived before the handler are handed over from the network thread too.
    std::weak_ptr<ConnState> weak_conn = conn_;
    auto* raw = core_.get();
    core_->deferred.push_back([raw, weak_conn] {
      auto cs = weak_conn.lock();
      if (!cs) return;
      std::deque<std::shared_ptr<detail::StreamState>> batch;
      std::function<void(std::shared_ptr<detail::StreamState>)> handler;
      {
        // Deferred calls run unlocked. The lock covers only taking the queue and copying the
        // handler, so `fn` can call methods that take the same mutex without deadlocking.
        MutexLock lock(raw->mu);
        batch.swap(cs->incoming_streams);
        handler = cs->on_stream;
      }
      if (handler)
        for (auto& st : batch) handler(st);
    });
  }
  core_->kick();
}

bool QuicConnection::is_closed() const {
  MutexLock lock(core_->mu);
  return conn_->phase == ConnState::Phase::Closed;
}

std::string QuicConnection::close_reason() const {
  MutexLock lock(core_->mu);
  return conn_->phase == ConnState::Phase::Closed ? conn_->closed_text() : std::string();
}

bool QuicConnection::wait_closed(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(core_->mu);
  return core_->cv.wait_until(lock.native(), deadline,
                              [&] { return conn_->phase == ConnState::Phase::Closed; });
}

void QuicConnection::set_on_closed(std::function<void()> fn) {
  {
    MutexLock lock(core_->mu);
    // Testing the phase and storing the handler under one lock leaves no gap for a close to slip
    // through unnoticed. If already closed, `fn` runs on the calling thread after the lock is
    // released.
    if (conn_->phase != ConnState::Phase::Closed) {
      conn_->on_closed = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void QuicConnection::close() {
  {
    MutexLock lock(core_->mu);
    if (conn_->phase == ConnState::Phase::Closed) return;
    // Only a request: the phase is unchanged here, so is_closed() may still be false on return.
    // Use wait_closed() to wait for the end.
    conn_->close_requested = true;
    core_->mark_dirty(*conn_);
  }
  core_->kick();
}

void QuicConnection::set_keep_alive(bool on) {
  {
    MutexLock lock(core_->mu);
    if (conn_->phase == ConnState::Phase::Closed || !conn_->conn) return;
    // The count is in nanoseconds, the unit of ngtcp2_duration: a 15 s keep-alive is passed as
    // 15000000000.
    const auto interval = on ? core_->keep_alive.count() : 0;
    ngtcp2_conn_set_keep_alive_timeout(conn_->conn, static_cast<ngtcp2_duration>(interval));
    core_->mark_dirty(*conn_);  // the next deadline moves
  }
  core_->kick();
}

}  // namespace qel::net
