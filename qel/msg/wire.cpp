/*
 * Builds the length-prefixed frame for an agent and writes it under one deadline. The encoder
 * checks the total size before it copies anything; the writer then puts N in front and sends the
 * whole frame from a single buffer.
 */
#include "qel/msg/wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "qel/base/byte_order.hpp"
#include "qel/base/write_all.hpp"

namespace qel::msg {
namespace {

// Grows the vector first, then stores into its last four bytes, so data() is taken after any
// reallocation.
void append_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  store_u32_be(out.data() + out.size() - 4, v);
}

}  // namespace

IoResult<std::vector<uint8_t>> encode_msg_frame(std::string_view header, std::string_view payload) {
  // Summed in 64 bits so that the total cannot wrap before it is compared.
  const uint64_t body = 4 + uint64_t{header.size()} + payload.size();
  if (body > UINT32_MAX) {
    return Err{IoError::make(IoKind::InvalidInput, "message frame too large for a u32 length")};
  }
  std::vector<uint8_t> out;
  out.reserve(body);
  // The cast loses nothing: the header is shorter than body, which fits in a u32.
  append_u32_be(out, static_cast<uint32_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

IoStatus write_msg_frame(int fd, std::string_view header, std::string_view payload,
                         std::chrono::milliseconds timeout) {
  // An oversized frame returns here, before a byte reaches the socket.
  auto body = QEL_TRY(encode_msg_frame(header, payload));
  std::vector<uint8_t> frame;
  frame.reserve(4 + body.size());
  append_u32_be(frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());

  // The socket may be a blocking one: each send is told not to wait, the wait is in poll.
  return write_all_polling(fd,
                           {reinterpret_cast<const char*>(frame.data()), frame.size()},
                           std::chrono::steady_clock::now() + timeout, "write message frame",
                           WriteCall::SendNoWait);
}

}  // namespace qel::msg
