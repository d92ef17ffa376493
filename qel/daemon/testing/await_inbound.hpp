#pragma once
// Playing a daemon's dispatcher in a test: finding the next stream a peer opened to it.

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"

namespace qel::daemon::testing {

// A stream that `from`'s daemon opened and sent on, as the broker behind `link` lists it, and
// that is not in `seen` (where it is added); waits at most 20 s for one.
inline IoResult<uint64_t> await_inbound(BrainConn& link, const std::string& from,
                                        std::set<uint64_t>& seen) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto streams = link.net_streams();
    if (!streams) return Err{std::move(streams).error()};
    for (const auto& s : *streams) {
      if (!s.initiated_locally && s.next_seq > 0 && s.remote_id_hex == from &&
          seen.insert(s.stream_id).second)
        return s.stream_id;
    }
    std::this_thread::sleep_for(5ms);
  }
  return Err{IoError::make(IoKind::TimedOut, "no inbound stream from " + from)};
}

}  // namespace qel::daemon::testing
