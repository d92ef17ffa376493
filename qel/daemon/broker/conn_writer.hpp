#pragma once
// The send half of one brain connection. Every frame to the connection goes through it, one
// whole frame per holding of its lock, so frames written by different threads never
// interleave. The shared object's identity is the connection's identity.

#include <memory>
#include <mutex>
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
  explicit ConnWriter(platform::LocalStream stream) : stream_(std::move(stream)) {}

  IoStatus write(const Envelope& envelope);
  IoStatus write(const Frame& frame);

 private:
  std::mutex mu_;
  platform::LocalStream stream_;
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// Write failures are ignored: a connection that has gone is noticed by its reading side.
void send_envelope(ConnWriter& writer, const Envelope& envelope);
void send_error(ConnWriter& writer, std::string_view message);

}  // namespace qel::daemon
