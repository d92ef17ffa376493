#pragma once
// The send half of one brain connection. Every frame to the connection goes through it, one
// whole frame per holding of its lock, so frames written by different threads never
// interleave. The shared object's identity is the connection's identity.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

// An encoded frame (header and body), shared by every subscriber it goes to.
using Frame = std::shared_ptr<const std::string>;

// Encodes one Envelope; an Envelope too large for a frame gives an "error" frame instead.
Frame make_frame(const Envelope& envelope);

class ConnWriter {
 public:
  // With a limit, a write that has not completed within it fails and ends the connection:
  // part of a frame may have gone out, so nothing more can follow it. Every later write then
  // fails at once, and the connection's reader sees its end.
  explicit ConnWriter(platform::LocalStream stream,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt)
      : stream_(std::move(stream)), limit_(limit) {}

  IoStatus write(const Envelope& envelope);
  IoStatus write(const Frame& frame);

 private:
  IoStatus write_bytes(std::string_view bytes);

  std::mutex mu_;
  platform::LocalStream stream_;  // written under mu_
  const std::optional<std::chrono::milliseconds> limit_;
  bool broken_ = false;  // guarded by mu_
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// Write failures are ignored: a connection that has gone is noticed by its reading side.
void send_envelope(ConnWriter& writer, const Envelope& envelope);
void send_error(ConnWriter& writer, std::string_view message);

}  // namespace qel::daemon
