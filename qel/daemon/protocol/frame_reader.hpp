#pragma once
// Frames read through one body buffer that a connection keeps from frame to frame, so a busy
// connection does not allocate, fill and free a buffer the size of every frame. The buffer grows
// with the bytes that actually arrive, never to the announced length ahead of them, so a client
// that announces a large frame and stalls holds no more memory than it sent.

#include <chrono>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

class FrameReader {
 public:
  FrameReader() = default;
  // Once a frame's first byte has arrived, the whole frame must arrive within `frame_timeout`
  // (TimedOut otherwise); waiting for that first byte is bounded only by read()'s deadline.
  explicit FrameReader(std::optional<std::chrono::milliseconds> frame_timeout)
      : frame_timeout_(frame_timeout) {}

  // As read_frame.
  IoResult<Envelope> read(const platform::LocalStream& stream, platform::Deadline deadline = {});

 private:
  IoStatus read_body(const platform::LocalStream& stream, uint32_t len,
                     platform::Deadline deadline);

  std::optional<std::chrono::milliseconds> frame_timeout_;
  std::string body_;  // its size is the largest body kept, not the current one
};

}  // namespace qel::daemon
