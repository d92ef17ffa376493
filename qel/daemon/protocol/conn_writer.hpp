#pragma once
// The send half of one brain connection. Every frame to the connection goes through it, one
// whole frame at a time, so frames written by different threads never
// interleave. The shared object's identity is the connection's identity.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/mutex.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

// An encoded frame (header and body), shared by every subscriber it goes to.
using Frame = std::shared_ptr<const std::string>;

// Encodes one Envelope; an Envelope too large for a frame gives an "error" frame instead.
Frame make_frame(const Envelope& envelope);

class ConnWriter {
 public:
  // `subscriber_limit` bounds the writes of a session's output to its subscribers
  // (write_to_subscriber), and `reply_limit` the replies to the brain's requests (write_reply),
  // which the connection's own reader writes: one that has not completed within its limit,
  // waiting for the connection included, fails and ends the connection, as part of a frame may
  // have gone out and nothing more can follow it. Every later write then fails at once, and the
  // connection's reader sees its end. Network events (write) wait for the brain however long it
  // takes: they are written by a thread of their own, a brain busy with a long piece of work
  // keeps its connection, and the network host holds its streams back meanwhile.
  explicit ConnWriter(platform::LocalStream stream,
                      std::optional<std::chrono::milliseconds> subscriber_limit = std::nullopt,
                      std::optional<std::chrono::milliseconds> reply_limit = std::nullopt)
      : stream_(std::move(stream)),
        subscriber_limit_(subscriber_limit),
        reply_limit_(reply_limit) {}

  IoStatus write(const Envelope& envelope);
  // A reply, or the "error" event that answers a request instead. A reply too large for a frame
  // is answered with an "error" event that says so: the brain sees the failure instead of waiting
  // for a reply that never comes.
  IoStatus write_reply(const Envelope& envelope);
  IoStatus write(const Frame& frame);
  IoStatus write_to_subscriber(const Envelope& envelope);
  IoStatus write_to_subscriber(const Frame& frame);
  // Several whole encoded frames in order, in as few calls as the connection takes, under one
  // bound.
  IoStatus write_to_subscriber(std::span<const std::string_view> frames);

 private:
  IoStatus write_bytes(std::string_view bytes, Deadline deadline);
  IoStatus write_bytes(std::span<const std::string_view> parts, Deadline deadline);
  Deadline subscriber_deadline() const;
  Deadline reply_deadline() const;
  // Ends the connection: a frame may have been cut.
  void break_locked() REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable free_;
  platform::LocalStream stream_;  // written by the thread that set busy_
  const std::optional<std::chrono::milliseconds> subscriber_limit_;
  const std::optional<std::chrono::milliseconds> reply_limit_;
  bool busy_ GUARDED_BY(mu_) = false;  // a frame is being written
  bool broken_ GUARDED_BY(mu_) = false;
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// Replies and errors to a brain's request (write_reply). Write failures are ignored: a connection
// that has gone, or was ended for not taking them, is noticed by its reading side.
void send_envelope(ConnWriter& writer, const Envelope& envelope);
void send_error(ConnWriter& writer, std::string_view message);

}  // namespace qel::daemon
