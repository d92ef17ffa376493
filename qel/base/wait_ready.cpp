#include "qel/base/wait_ready.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <string>

namespace qel {

IoResult<short> wait_ready(int fd, short events, Deadline deadline, std::string_view what) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // A thread scheduled late still takes what arrived in time: the descriptor is looked at
      // once more, without waiting, before a passed deadline counts.
      timeout = left.count() <= 0        ? 0
                : left.count() > INT_MAX ? INT_MAX
                                         : static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno, what)};
    }
    // Errors and hang-ups count as ready: the caller's next call reports them.
    if (n > 0) return p.revents;
    if (timeout == 0) {
      return Err{IoError::make(IoKind::TimedOut, std::string(what) + " timed out")};
    }
  }
}

}  // namespace qel
