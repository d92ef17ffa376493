/*
 * Lets callers on different threads read and write one QUIC stream whose state is shared with the
 * endpoint's network thread. Reads and writes change StreamState under EndpointCore::mu, report
 * the change to the connection, and then kick the core to act on it. Blocking calls sleep on the
 * stream's condition variable, which releases that mutex while they wait. Readable callbacks go
 * through the core's deferred queue and run without the mutex, so they can call back into the
 * stream.
 */
#include "qel/net/quic/quic_stream.hpp"

#include "qel/net/quic/quic_core.hpp"

namespace qel::net {
using detail::ConnState;
using detail::StreamState;

QuicStream::QuicStream(std::shared_ptr<detail::EndpointCore> core,
                       std::shared_ptr<detail::ConnState> conn,
                       std::shared_ptr<detail::StreamState> stream)
    : core_(std::move(core)), conn_(std::move(conn)), st_(std::move(stream)) {}

QuicStream::~QuicStream() {
  {
    MutexLock lock(core_->mu);
    st_->released = true;
    // A deferred call that has not yet copied the callback finds it empty and does nothing.
    st_->on_readable = nullptr;
    if (conn_->conn && conn_->phase != ConnState::Phase::Closed && !st_->transport_closed) {
      if (!st_->recv_eof) {
        ngtcp2_conn_shutdown_stream_read(conn_->conn, st_->id, 0);
        // Bytes nobody will read are still reported as consumed, as try_read does: QUIC's
        // connection-wide receive window is shared by all streams.
        size_t dropped = static_cast<size_t>(st_->recv_buffered);
        std::vector<uint8_t> sink;
        st_->take_received(sink, dropped);
        conn_->consumed(*st_, dropped);
      }
      // After finish, the queued bytes and the end marker are left to go out; only an unfinished
      // send side is reset.
      if (!st_->fin_requested) {
        ngtcp2_conn_shutdown_stream_write(conn_->conn, st_->id, 0);
        st_->stop_sending();
      }
      core_->mark_dirty(*conn_);
    }
  }
  core_->kick();
}

int64_t QuicStream::id() const {
  return st_->id;
}

IoStatus QuicStream::write(std::span<const uint8_t> bytes,
                           std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(core_->mu);
  size_t done = 0;
  // An empty write enters the loop once, so it still reports a broken or closed stream before
  // returning success.
  while (done < bytes.size() || bytes.empty()) {
    if (!st_->send_error.empty()) return Err{IoError::make(IoKind::BrokenPipe, st_->send_error)};
    if (st_->fin_requested)
      return Err{IoError::make(IoKind::BrokenPipe, "stream already finished")};
    // A stream the transport has closed (the peer stopped it, and it was reset) takes nothing
    // more: bytes queued on it would go nowhere.
    if (st_->transport_closed)
      return Err{IoError::make(IoKind::BrokenPipe, "stream closed by the transport")};
    if (conn_->phase == ConnState::Phase::Closed)
      return Err{IoError::make(IoKind::BrokenPipe, conn_->closed_text())};
    if (bytes.empty()) return {};
    // Takes only what fits: with room for 10 bytes and 25 to write, 10 are queued, and the other
    // 15 wait for acknowledgements.
    if (st_->unacked() < StreamState::kSendBufferLimit) {
      size_t n =
          std::min<size_t>(bytes.size() - done, StreamState::kSendBufferLimit - st_->unacked());
      st_->append_send(bytes.data() + done, n);
      done += n;
      conn_->queue_send(*st_);
      core_->kick();
      continue;
    }
    // The wait has no predicate, so each wakeup repeats all the checks above. A timeout counts
    // only if the buffer is still full; otherwise the loop goes on queuing.
    if (st_->cv.wait_until(lock.native(), deadline) == std::cv_status::timeout &&
        st_->unacked() >= StreamState::kSendBufferLimit) {
      // With nothing queued by this call, the stream stays usable and the write can be tried
      // again.
      if (done > 0) st_->send_error = "an earlier write timed out part-way";
      return Err{IoError::make(IoKind::TimedOut, "write timed out")};
    }
  }
  return {};
}

// Never waits, so the deadline goes unused. Repeating it succeeds while the connection is open and
// no send error is set.
IoStatus QuicStream::finish(std::chrono::steady_clock::time_point) {
  MutexLock lock(core_->mu);
  if (!st_->send_error.empty()) return Err{IoError::make(IoKind::BrokenPipe, st_->send_error)};
  if (conn_->phase == ConnState::Phase::Closed)
    return Err{IoError::make(IoKind::BrokenPipe, conn_->closed_text())};
  if (st_->fin_requested) return {};
  st_->fin_requested = true;
  conn_->queue_send(*st_);
  core_->kick();
  return {};
}

IoResult<std::optional<std::vector<uint8_t>>> QuicStream::try_read(size_t max) {
  std::vector<uint8_t> out;
  {
    MutexLock lock(core_->mu);
    // Buffered bytes come before the end or an error, so data that arrived ahead of a reset is
    // still delivered.
    if (st_->recv_buffered > 0) {
      size_t n = st_->take_received(out, max);
      conn_->consumed(*st_, n);
    } else if (st_->recv_eof) {
      if (!st_->recv_error.empty())
        return Err{IoError::make(IoKind::ConnectionReset, st_->recv_error)};
      return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
    } else {
      return std::optional<std::vector<uint8_t>>();
    }
  }
  core_->kick();
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

IoResult<std::vector<uint8_t>> QuicStream::read(size_t max,
                                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto got = try_read(max);
    if (!got.ok()) return Err{std::move(got).error()};
    if (got->has_value()) return std::move(**got);
    MutexLock lock(core_->mu);
    // The mutex is free between try_read and this wait. The predicate is checked before sleeping,
    // so bytes arriving in that gap are noticed; if another reader takes them first, the loop
    // simply waits again.
    bool ready = st_->cv.wait_until(lock.native(), deadline,
                                    [&] { return st_->recv_buffered > 0 || st_->recv_eof; });
    if (!ready) return Err{IoError::make(IoKind::TimedOut, "read timed out")};
  }
}

void QuicStream::set_on_readable(std::function<void()> fn) {
  {
    MutexLock lock(core_->mu);
    st_->on_readable = std::move(fn);
    if (!st_->on_readable) return;
    if (core_->closed) {
      // No network thread is left to make the call; nothing can arrive any more either.
      auto cb = st_->on_readable;
      // Unlocked first because the callback may call try_read, which takes the same mutex.
      lock.unlock();
      cb();
      return;
    }
    // The first call goes through the network thread too, so calls never overlap.
    st_->readable_pending = true;
    std::weak_ptr<detail::StreamState> weak = st_;
    auto* core = core_.get();
    // The core is captured as a plain pointer because its own queue holds this lambda, and a
    // shared_ptr would make the core keep itself alive. The callback is looked up when the lambda
    // runs, so one replaced or cleared in the meantime is respected.
    core_->deferred.push_back([core, weak] {
      auto st = weak.lock();
      if (!st) return;
      std::function<void()> cb;
      {
        MutexLock lock(core->mu);
        st->readable_pending = false;
        cb = st->on_readable;
      }
      if (cb) cb();
    });
  }
  core_->kick();
}

}  // namespace qel::net
