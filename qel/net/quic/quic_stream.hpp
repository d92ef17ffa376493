#pragma once
// One bidirectional QUIC stream, used from any thread. Every wait is bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "qel/base/io_error.hpp"

namespace qel::net {

namespace detail {
class EndpointCore;
struct ConnState;
struct StreamState;
}  // namespace detail

class QuicStream {
 public:
  QuicStream(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::ConnState> conn,
             std::shared_ptr<detail::StreamState> stream);
  // Dropping the handle stops reading (the peer is told) and resets an unfinished send side.
  ~QuicStream();
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  int64_t id() const;

  // Queues all bytes for sending, waiting while too much is unacknowledged. When the
  // deadline passes part-way, the send side is marked broken: the bytes already queued may
  // reach the peer, so every later write or finish fails instead of continuing a torn record.
  IoStatus write(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point deadline);
  // Ends the send side after everything written so far.
  IoStatus finish(std::chrono::steady_clock::time_point deadline);

  // Up to `max` bytes; an empty result is the end of the stream. A reset or lost stream is an
  // error; so is a deadline that passes with nothing to return (kind TimedOut).
  IoResult<std::vector<uint8_t>> read(size_t max, std::chrono::steady_clock::time_point deadline);
  // As read, without waiting: none when nothing has arrived yet.
  IoResult<std::optional<std::vector<uint8_t>>> try_read(size_t max);

  // Called on the endpoint's network thread, one call at a time, whenever data or the end may
  // have arrived (also once right after it is set). It must not block; try_read is the way
  // to take the bytes.
  void set_on_readable(std::function<void()> fn);

 private:
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

}  // namespace qel::net
