#pragma once
// Writing a whole buffer to a blocking descriptor: the one loop over short and interrupted
// writes that files, pipes, terminals and logs share.

#include <cstdint>
#include <span>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel {

// Writes every byte, going on after short writes and EINTR. A failed write is
// "<context>: <strerror>"; a write that takes nothing is EIO (the descriptor would never
// take the rest).
IoStatus write_all(int fd, std::string_view bytes, std::string_view context = "write");
inline IoStatus write_all(int fd, std::span<const uint8_t> bytes,
                          std::string_view context = "write") {
  return write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, context);
}

}  // namespace qel
