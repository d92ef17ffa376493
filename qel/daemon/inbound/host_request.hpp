#pragma once
// What the one-request hosts (serve probe, rest control, shell links) share: the peer's first
// request record is read, records of the answering kind and lines of other families are
// skipped, and a stream that ends before any request is finished from this side with nothing
// sent.

#include <optional>
#include <string_view>
#include <variant>

#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"

namespace qel::daemon {

inline constexpr std::string_view kStreamEndedBeforeRequest = "stream ended before a request";

// The first `Record::Request` of the stream; none when the stream ended first, after this side
// was finished empty (a failed finish is the error).
template <class Record>
IoResult<std::optional<typename Record::Request>> read_request_record(InboundStream& stream) {
  using Request = typename Record::Request;
  for (;;) {
    auto record = QEL_TRY(stream.next_record<Record>());
    if (!record) {
      QEL_TRY(stream.finish());
      return std::optional<Request>();
    }
    if (auto* request = std::get_if<Request>(&record->value)) return std::move(*request);
  }
}

}  // namespace qel::daemon
