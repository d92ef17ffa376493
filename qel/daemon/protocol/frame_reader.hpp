#pragma once
// Frames read through one body buffer that a connection keeps from frame to frame, so a busy
// connection does not allocate, fill and free a buffer the size of every frame.

#include <string>

#include "qel/base/io_error.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

class FrameReader {
 public:
  // As read_frame.
  IoResult<Envelope> read(const platform::LocalStream& stream, platform::Deadline deadline = {});

 private:
  std::string body_;  // its size is the largest body kept, not the current one
};

}  // namespace qel::daemon
