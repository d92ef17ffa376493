#include "qel/daemon/protocol/frame_reader.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "qel/daemon/protocol/frame.hpp"

namespace qel::daemon {
namespace {

// A buffer grown by one rare large frame is given back rather than held for the connection's
// whole life.
constexpr std::size_t kKeptCapacity = 1 << 20;
// What the buffer first grows to for a body; it then doubles with what has arrived.
constexpr std::size_t kFirstGrowth = 64 << 10;

platform::Deadline earlier(platform::Deadline a, platform::Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

IoError cut_short(std::size_t got, std::size_t len) {
  return IoError::make(IoKind::UnexpectedEof, "local socket closed after " + std::to_string(got) +
                                                  " of " + std::to_string(len) + " bytes");
}

}  // namespace

IoStatus FrameReader::read_body(const platform::LocalStream& stream, uint32_t len,
                                platform::Deadline deadline) {
  std::size_t got = 0;
  while (got < len) {
    // Room for what may come next: at least 64 KiB, else as much as has arrived, never past
    // the announced length.
    const std::size_t room = std::min<std::size_t>(len, std::max(kFirstGrowth, got * 2));
    if (body_.size() < room) body_.resize(room);
    const std::size_t n = QEL_TRY(stream.read_some(body_.data() + got, room - got, deadline));
    if (n == 0) return Err{cut_short(got, len)};
    got += n;
  }
  return {};
}

IoResult<Envelope> FrameReader::read(const platform::LocalStream& stream,
                                     platform::Deadline deadline) {
  std::array<uint8_t, kFrameHeaderLen> header{};
  QEL_TRY(stream.read_exact(header.data(), 1, deadline));
  // The frame has started: the rest of it comes within the frame time-out.
  if (frame_timeout_)
    deadline = earlier(deadline, std::chrono::steady_clock::now() + *frame_timeout_);
  QEL_TRY(stream.read_exact(header.data() + 1, header.size() - 1, deadline));
  const uint32_t len = QEL_TRY(frame_body_length(header));
  auto body = read_body(stream, len, deadline);
  auto envelope = body ? envelope_from_body(std::string_view(body_.data(), len))
                       : IoResult<Envelope>(Err{std::move(body).error()});
  if (body_.size() > kKeptCapacity) std::string().swap(body_);
  return envelope;
}

}  // namespace qel::daemon
