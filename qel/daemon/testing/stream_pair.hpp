#pragma once
// Two connected local streams without a listener, for tests of what travels between them.

#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include "qel/base/byte_order.hpp"
#include "qel/platform/local_socket_stream.hpp"

namespace qel::daemon::testing {

inline std::pair<platform::LocalStream, platform::LocalStream> stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  return {platform::LocalStream(fds[0]), platform::LocalStream(fds[1])};
}

// Raw bytes onto a stream, for frames no writer of ours would produce.
inline void put_bytes(const platform::LocalStream& s, std::string_view bytes) {
  if (!s.write_all(bytes).ok()) throw std::runtime_error("write");
}

inline std::string frame_bytes(std::string_view body) {
  std::string out(4, '\0');
  store_u32_be(out.data(), static_cast<uint32_t>(body.size()));
  return out.append(body);
}

}  // namespace qel::daemon::testing
