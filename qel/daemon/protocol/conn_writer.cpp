/*
 * Sends encoded frames over one local stream, one writer at a time. The public writes differ in
 * their deadline and in how they treat an envelope that cannot be encoded, and all end in
 * write_bytes. There busy_, guarded by mu_, passes the stream between threads, and a timeout sets
 * broken_ for good.
 */
#include "qel/daemon/protocol/conn_writer.hpp"

#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/msg_events.hpp"

namespace qel::daemon {

// The pointer is never null, so callers may dereference it; if even the error event cannot be
// encoded, the string is empty.
Frame make_frame(const Envelope& envelope) {
  auto encoded = encode_frame(envelope);
  if (encoded) return std::make_shared<const std::string>(std::move(*encoded));
  auto fallback = encode_frame(record_envelope(ErrorEvent{encoded.error().message}));
  return std::make_shared<const std::string>(fallback ? std::move(*fallback) : std::string());
}

IoStatus ConnWriter::write(const Envelope& envelope) {
  auto encoded = encode_frame(envelope);
  if (!encoded) return Err{std::move(encoded).error()};
  return write_bytes(*encoded, std::nullopt);
}

IoStatus ConnWriter::write_reply(const Envelope& envelope) {
  return write_bytes(*make_frame(envelope), reply_deadline());
}

IoStatus ConnWriter::write(const Frame& frame) {
  return write_bytes(*frame, std::nullopt);
}

IoStatus ConnWriter::write_to_subscriber(const Envelope& envelope) {
  auto encoded = encode_frame(envelope);
  if (!encoded) return Err{std::move(encoded).error()};
  return write_bytes(*encoded, subscriber_deadline());
}

IoStatus ConnWriter::write_to_subscriber(const Frame& frame) {
  return write_bytes(*frame, subscriber_deadline());
}

IoStatus ConnWriter::write_to_subscriber(std::span<const std::string_view> frames) {
  return write_bytes(frames, subscriber_deadline());
}

// The deadline is a fixed point in time, so waiting and writing share it: with a 500 ms limit, 200
// ms spent waiting leaves 300 ms to write.
Deadline ConnWriter::subscriber_deadline() const {
  if (!subscriber_limit_) return std::nullopt;
  return std::chrono::steady_clock::now() + *subscriber_limit_;
}

Deadline ConnWriter::reply_deadline() const {
  if (!reply_limit_) return std::nullopt;
  return std::chrono::steady_clock::now() + *reply_limit_;
}

void ConnWriter::break_locked() {
  broken_ = true;
  (void)stream_.shutdown(platform::ShutdownHow::Both);
  // Every waiter has to wake and fail, not just the next in line.
  free_.notify_all();
}

IoStatus ConnWriter::write_bytes(std::string_view bytes, Deadline deadline) {
  return write_bytes({&bytes, 1}, deadline);
}

IoStatus ConnWriter::write_bytes(std::span<const std::string_view> parts,
                                 Deadline deadline) {
  auto stalled = [] {
    return Err{IoError::make(IoKind::BrokenPipe, "connection ended after a stalled write")};
  };
  {
    // One whole frame at a time. The wait for another writer's frame counts against this
    // write's own bound: that frame may be stuck on the same brain.
    MutexLock lock(mu_);
    const auto usable = [this]() REQUIRES(mu_) { return !busy_ || broken_; };
    if (deadline) {
      if (!free_.wait_until(lock.native(), *deadline, usable)) {
        break_locked();
        return Err{IoError::make(IoKind::TimedOut, "connection write timed out")};
      }
    } else {
      free_.wait(lock.native(), usable);
    }
    // The wait also ends when broken_ is set, possibly while another thread is still writing, so
    // this check must come before busy_ is taken.
    if (broken_) return stalled();
    busy_ = true;
  }
  // mu_ is not held during the write, so waiting threads can still reach their own deadlines;
  // busy_ keeps them off the stream.
  auto written = stream_.write_all(parts, deadline);
  MutexLock lock(mu_);
  busy_ = false;
  if (!written && written.error().kind == IoKind::TimedOut)
    break_locked();
  else
    free_.notify_one();
  return written;
}

void send_envelope(ConnWriter& writer, const Envelope& envelope) {
  (void)writer.write_reply(envelope);
}

void send_error(ConnWriter& writer, std::string_view message) {
  send_envelope(writer, record_envelope(ErrorEvent{std::string(message)}));
}

}  // namespace qel::daemon
