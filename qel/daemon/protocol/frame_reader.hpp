#pragma once
// Frames read through one buffer that a connection keeps from frame to frame, so a busy
// connection does not allocate, fill and free a buffer the size of every frame, and takes what
// has arrived in one call. The buffer grows with the bytes that actually arrive, never to the
// announced length ahead of them, so a client that announces a large frame and stalls holds no
// more memory than it sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/daemon/protocol/envelope.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon {

class FrameReader {
 public:
  // Whether a read may take bytes past the frame it returns. Reading ahead takes a busy stream's
  // frames several to a call, but the bytes it took are then only in this reader: every later
  // frame of the stream must be read through it. A reader that does not read ahead leaves the
  // stream just after its frame.
  enum class ReadAhead { No, Yes };

  explicit FrameReader(ReadAhead read_ahead = ReadAhead::Yes) : read_ahead_(read_ahead) {}
  // Once a frame's first byte has arrived, the whole frame must arrive within `frame_timeout`
  // (TimedOut otherwise); waiting for that first byte is bounded only by read()'s deadline.
  explicit FrameReader(std::optional<std::chrono::milliseconds> frame_timeout,
                       ReadAhead read_ahead = ReadAhead::Yes)
      : frame_timeout_(frame_timeout), read_ahead_(read_ahead) {}

  // As read_frame.
  IoResult<Envelope> read(const platform::LocalStream& stream, Deadline deadline = {});
  // Whether bytes of a next frame have already been read from the stream: one waiting for the
  // stream to become readable must not wait then.
  bool holds_bytes() const { return end_ > begin_; }

 private:
  void make_room(std::size_t want);
  IoResult<Envelope> take_frame(uint32_t len);

  std::optional<std::chrono::milliseconds> frame_timeout_;
  ReadAhead read_ahead_;
  std::string buf_;        // its size is the room kept, not what it holds
  std::size_t begin_ = 0;  // buf_[begin_, end_) has arrived and is not yet read
  std::size_t end_ = 0;
};

}  // namespace qel::daemon
