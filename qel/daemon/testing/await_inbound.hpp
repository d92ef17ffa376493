#pragma once
// Playing a daemon's dispatcher in a test: finding the next stream a peer opened to it.

#include <set>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "testing/eventually.hpp"

namespace qel::daemon::testing {

// A stream that `from`'s daemon opened and sent on, as the broker behind `link` lists it, and
// that is not in `seen` (where it is added); waits at most 20 s for one.
inline IoResult<uint64_t> await_inbound(BrainConn& link, const std::string& from,
                                        std::set<uint64_t>& seen) {
  IoResult<uint64_t> found = Err{IoError::make(IoKind::TimedOut, "no inbound stream from " + from)};
  (void)test_support::eventually([&] {
    auto streams = link.net_streams();
    if (!streams) {
      found = Err{std::move(streams).error()};
      return true;
    }
    for (const auto& s : *streams) {
      if (!s.initiated_locally && s.next_seq > 0 && s.remote_id_hex == from &&
          seen.insert(s.stream_id).second) {
        found = s.stream_id;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace qel::daemon::testing
