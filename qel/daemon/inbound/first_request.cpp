#include "qel/daemon/inbound/first_request.hpp"

#include <algorithm>
#include <string>

#include "qel/daemon/inbound/inbound_stream.hpp"

namespace qel::daemon {
namespace {

std::optional<json::Value> parse_line(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

IoError too_long(size_t cap) {
  return IoError::make(IoKind::InvalidData,
                       "first line longer than " + std::to_string(cap) + " bytes");
}

}  // namespace

IoResult<std::optional<json::Value>> read_first_request(const BrokerSocket& broker,
                                                        uint64_t stream_id,
                                                        const FirstLineLimits& limits,
                                                        const ConnectRetry& retry,
                                                        CancelScope* cancel) {
  BrainConn link = QEL_TRY(connect_broker_with_retry(broker, retry));
  auto held = cancel ? cancel->hold(link) : CancelScope::Hold();
  auto stream = QEL_TRY(InboundStream::open(link, stream_id));
  std::string buffer;
  for (;;) {
    auto deadline = std::chrono::steady_clock::now() + limits.idle;
    auto bytes = stream.next_bytes(deadline);
    if (!bytes) {
      if (bytes.error().kind == IoKind::TimedOut)
        return Err{IoError::make(IoKind::TimedOut, "no complete first line after " +
                                                       std::to_string(limits.idle.count()) +
                                                       " ms without data")};
      return Err{std::move(bytes).error()};
    }
    if (!*bytes) break;
    const size_t searched = buffer.size();
    buffer.append((*bytes)->begin(), (*bytes)->end());
    const size_t feed = buffer.find('\n', searched);
    if (feed != std::string::npos) {
      if (feed > limits.max_bytes) return Err{too_long(limits.max_bytes)};
      return parse_line(std::string_view(buffer).substr(0, feed));
    }
    if (buffer.size() > limits.max_bytes) return Err{too_long(limits.max_bytes)};
  }
  return parse_line(buffer);
}

}  // namespace qel::daemon
