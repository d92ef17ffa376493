/*
 * Gets a stream's first line as JSON under a length cap and a time limit. The dispatcher peeks on
 * a link it already has; the second entry point connects, subscribes and then runs the same peek.
 */
#include "qel/daemon/inbound/first_request.hpp"

#include <string>

namespace qel::daemon {

IoResult<std::optional<json::Value>> peek_first_request(InboundStream& stream,
                                                        const FirstLineLimits& limits) {
  auto first =
      stream.peek_first_line(limits.max_bytes, std::chrono::steady_clock::now() + limits.deadline);
  // Only a timeout is reworded, to name the limit (10000 ms by default); its kind stays TimedOut,
  // and other errors pass through as they came.
  if (!first && first.error().kind == IoKind::TimedOut)
    return Err{IoError::make(
        IoKind::TimedOut,
        "no complete first line within " + std::to_string(limits.deadline.count()) + " ms")};
  return first;
}

IoResult<std::optional<json::Value>> read_first_request(const BrokerSocket& broker,
                                                        uint64_t stream_id,
                                                        const FirstLineLimits& limits,
                                                        const ConnectRetry& retry,
                                                        CancelScope* cancel) {
  BrainConn link = QEL_TRY(connect_broker_with_retry(broker, retry));
  // Declared after the link, so the hold is released before the link is destroyed.
  auto held = cancel ? cancel->hold(link) : CancelScope::Hold();
  auto stream = QEL_TRY(InboundStream::open(link, stream_id));
  return peek_first_request(stream, limits);
}

}  // namespace qel::daemon
