#pragma once
// Writing a whole buffer to a descriptor: the one loop over short and interrupted writes that
// files, pipes, sockets, terminals and logs share.

#include <cstdint>
#include <span>
#include <string_view>

#include "qel/base/deadline.hpp"
#include "qel/base/io_error.hpp"

namespace qel {

// How each write reaches the descriptor.
enum class WriteCall {
  Write,       // write(2)
  SendNoWait,  // send(2) with MSG_NOSIGNAL | MSG_DONTWAIT: a socket that must neither block nor
               // raise SIGPIPE, whatever its own flags say
};

// Writes what the descriptor takes now: until every byte is out, the descriptor is full, or a
// write fails; EINTR is retried. What was written is taken off the front of `bytes`. Returns 0,
// or the errno that stopped it: EAGAIN when the descriptor is full, EIO for a write that took
// nothing (the descriptor would never take the rest). Allocates nothing, so a forked child may
// call it.
int write_while_ready(int fd, std::string_view& bytes, WriteCall call = WriteCall::Write) noexcept;

// Writes every byte to a blocking descriptor. A failed write is "<context>: <strerror>"; a write
// that takes nothing is EIO.
IoStatus write_all(int fd, std::string_view bytes, std::string_view context = "write");
inline IoStatus write_all(int fd, std::span<const uint8_t> bytes,
                          std::string_view context = "write") {
  return write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, context);
}

// Writes every byte to a descriptor that does not block, waiting in poll while it is full. The
// wait ends at the deadline (TimedOut, "<context> timed out") or when the reader has gone
// (a hang-up with no room: BrokenPipe); no deadline waits for as long as the reader is there.
IoStatus write_all_polling(int fd, std::string_view bytes, Deadline deadline,
                           std::string_view context, WriteCall call = WriteCall::Write);

}  // namespace qel
