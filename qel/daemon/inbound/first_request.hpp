#pragma once
// The dispatcher's own look at a stream: its first JSON line, read on a private broker link
// that subscribes from the start and is closed before any host runs. A peer cannot hold the
// dispatcher with it: the line is bounded in length, and a stream that goes quiet before its
// first line is complete is given up after an idle time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/stream_workers.hpp"
#include "qel/net/records/ndjson.hpp"

namespace qel::daemon {

struct FirstLineLimits {
  size_t max_bytes = net::kMaxLineBytes;  // the record codec's own line cap
  std::chrono::milliseconds idle{30000};  // longest wait for more of the line
};

// The first line as JSON: the bytes before the first line feed, or, when the stream ends
// first, all of its bytes. None when they do not parse. Errors: the broker's "error" event (its
// message), the link's errors, a line longer than the cap, or an idle wait past the limit.
IoResult<std::optional<json::Value>> read_first_request(const BrokerSocket& broker,
                                                        uint64_t stream_id,
                                                        const FirstLineLimits& limits = {},
                                                        const ConnectRetry& retry = {},
                                                        CancelScope* cancel = nullptr);

}  // namespace qel::daemon
