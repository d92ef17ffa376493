#include "qel/daemon/protocol/frame_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "qel/daemon/protocol/frame.hpp"

namespace qel::daemon {
namespace {

// A buffer grown by one rare large frame is given back rather than held for the connection's
// whole life.
constexpr std::size_t kKeptCapacity = 1 << 20;
// What the buffer first grows to for a body; it then doubles with what has arrived.
constexpr std::size_t kFirstGrowth = 64 << 10;

Deadline earlier(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

IoError cut_short(std::size_t got, std::size_t len) {
  return IoError::make(IoKind::UnexpectedEof, "local socket closed after " + std::to_string(got) +
                                                  " of " + std::to_string(len) + " bytes");
}

}  // namespace

void FrameReader::make_room(std::size_t want) {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // As much again as has arrived, never past what the frame needs; but 64 KiB at least, or as
  // much as the frame needs when smaller and nothing past it may be read.
  const std::size_t grown = std::min(want, std::max(kFirstGrowth, end_ * 2));
  const std::size_t room = read_ahead_ == ReadAhead::Yes ? std::max(kFirstGrowth, grown) : grown;
  if (buf_.size() < room) buf_.resize(room);
}

IoResult<Envelope> FrameReader::take_frame(uint32_t len) {
  auto envelope = envelope_from_body(std::string_view(buf_.data() + begin_ + kFrameHeaderLen, len));
  begin_ += kFrameHeaderLen + len;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buf_.size() > kKeptCapacity) std::string().swap(buf_);
  } else if (buf_.size() > kKeptCapacity && end_ - begin_ <= kKeptCapacity / 2) {
    // A busy connection's next frame may have begun to arrive behind the large one: what has
    // come of it moves to a buffer of its own size.
    std::string kept(std::max(kFirstGrowth, end_ - begin_), '\0');
    std::memcpy(kept.data(), buf_.data() + begin_, end_ - begin_);
    buf_.swap(kept);
    end_ -= begin_;
    begin_ = 0;
  }
  return envelope;
}

IoResult<Envelope> FrameReader::read(const platform::LocalStream& stream,
                                     Deadline deadline) {
  bool started = false;
  const auto start_frame = [&] {
    // The frame has started: the rest of it comes within the frame time-out.
    started = true;
    if (frame_timeout_)
      deadline = earlier(deadline, std::chrono::steady_clock::now() + *frame_timeout_);
  };
  if (end_ > begin_) start_frame();
  for (;;) {
    const std::size_t have = end_ - begin_;
    std::size_t want = kFrameHeaderLen;
    if (have >= kFrameHeaderLen) {
      std::array<uint8_t, kFrameHeaderLen> header{};
      std::memcpy(header.data(), buf_.data() + begin_, header.size());
      const uint32_t len = QEL_TRY(frame_body_length(header));
      want += len;
      if (have >= want) return take_frame(len);
    }
    make_room(want);
    const std::size_t room = buf_.size() - end_;
    const std::size_t limit = read_ahead_ == ReadAhead::Yes ? room : std::min(room, want - have);
    const std::size_t n = QEL_TRY(stream.read_some(buf_.data() + end_, limit, deadline));
    if (n == 0) return Err{cut_short(have, want)};
    end_ += n;
    if (!started) start_frame();
  }
}

}  // namespace qel::daemon
