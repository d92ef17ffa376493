#include "qel/msg/wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "qel/base/byte_order.hpp"

namespace qel::msg {
namespace {

void append_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  store_u32_be(out.data() + out.size() - 4, v);
}

}  // namespace

IoResult<std::vector<uint8_t>> encode_msg_frame(std::string_view header, std::string_view payload) {
  const uint64_t body = 4 + uint64_t{header.size()} + payload.size();
  if (body > UINT32_MAX) {
    return Err{IoError::make(IoKind::InvalidInput, "message frame too large for a u32 length")};
  }
  std::vector<uint8_t> out;
  out.reserve(body);
  append_u32_be(out, static_cast<uint32_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

IoStatus write_msg_frame(int fd, std::string_view header, std::string_view payload,
                         std::chrono::milliseconds timeout) {
  auto body = QEL_TRY(encode_msg_frame(header, payload));
  std::vector<uint8_t> frame;
  frame.reserve(4 + body.size());
  append_u32_be(frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n =
        ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Err{IoError::make(IoKind::Other, "write made no progress")};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Err{IoError::from_errno(errno, "write message frame")};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Err{IoError::make(IoKind::TimedOut, "agent did not take the message in time")};
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return Err{IoError::from_errno(errno, "wait to write message frame")};
    }
  }
  return {};
}

}  // namespace qel::msg
