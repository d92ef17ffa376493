#include "qel/daemon/protocol/frame_reader.hpp"

#include <array>
#include <string_view>

#include "qel/daemon/protocol/frame.hpp"

namespace qel::daemon {
namespace {

// A buffer grown by one rare large frame is given back rather than held for the connection's
// whole life.
constexpr std::size_t kKeptCapacity = 1 << 20;

}  // namespace

IoResult<Envelope> FrameReader::read(const platform::LocalStream& stream,
                                     platform::Deadline deadline) {
  std::array<uint8_t, kFrameHeaderLen> header{};
  QEL_TRY(stream.read_exact(header.data(), header.size(), deadline));
  const uint32_t len = QEL_TRY(frame_body_length(header));
  // Grown only after the limit test, so a peer cannot make us hold more than 16 MiB.
  if (body_.size() < len) body_.resize(len);
  auto body = stream.read_exact(body_.data(), len, deadline);
  auto envelope = body ? envelope_from_body(std::string_view(body_.data(), len))
                       : IoResult<Envelope>(Err{std::move(body).error()});
  if (body_.size() > kKeptCapacity) std::string().swap(body_);
  return envelope;
}

}  // namespace qel::daemon
