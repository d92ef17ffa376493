#pragma once
// Waiting in poll for one descriptor, bounded by a deadline.

#include <string_view>

#include "qel/base/deadline.hpp"
#include "qel/base/io_error.hpp"

namespace qel {

// Waits until fd is ready for `events` (POLLIN, POLLOUT) or reports an error or hang-up, and
// returns what poll reported. When the deadline passes first the error is TimedOut, named
// "<what> timed out". EINTR is retried.
IoResult<short> wait_ready(int fd, short events, Deadline deadline, std::string_view what);

}  // namespace qel
