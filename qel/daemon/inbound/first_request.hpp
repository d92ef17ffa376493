#pragma once
// The dispatcher's look at a stream: its first JSON line. A peer cannot hold the dispatcher with
// it: the line is bounded in length, and the whole line must arrive within a deadline counted
// from the first look (a peer that trickles it a byte at a time gains nothing).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/inbound/stream_workers.hpp"
#include "qel/net/records/ndjson.hpp"

namespace qel::daemon {

struct FirstLineLimits {
  size_t max_bytes = net::kMaxLineBytes;      // the record codec's own line cap
  std::chrono::milliseconds deadline{10000};  // for the whole line
};

// The first line of the stream as JSON, read without taking it (InboundStream::peek_first_line):
// the host the stream is handed to reads it from its start. Errors: the broker's "error" event
// (its message), the link's errors, a line longer than the cap, or "no complete first line within
// {} ms" (kind TimedOut).
IoResult<std::optional<json::Value>> peek_first_request(InboundStream& stream,
                                                        const FirstLineLimits& limits);

// The same on a link of its own, which subscribes from the start and is closed on return.
IoResult<std::optional<json::Value>> read_first_request(const BrokerSocket& broker,
                                                        uint64_t stream_id,
                                                        const FirstLineLimits& limits = {},
                                                        const ConnectRetry& retry = {},
                                                        CancelScope* cancel = nullptr);

}  // namespace qel::daemon
