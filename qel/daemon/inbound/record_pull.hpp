#pragma once
// The pulling side of a request stream: records read batch by batch until one of them ends the
// pull.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"

namespace qel::daemon {

// Reads `Record`s from the stream and hands each to `take` (returning
// IoResult<std::optional<T>>) until `take` gives a value, which is the result; records after
// it are not read. Only data of this stream gives the peer a fresh deadline: a peer that lets
// the read timeout pass fails on its own ("peer stalled: nothing on <what> stream <id> before
// the read deadline", kind Other), not as the link. `ended` is the error when the stream ends
// first.
template <class Record, class Take>
auto pull_records(InboundStream& stream, std::string_view what, IoError ended, Take take)
    -> IoResult<typename std::invoke_result_t<Take&, Record&>::value_type::value_type> {
  for (;;) {
    auto batch = stream.template next_batch<Record>(stream.link().reply_deadline());
    if (!batch) {
      IoError error = std::move(batch).error();
      if (error.kind != IoKind::TimedOut) return Err{std::move(error)};
      return Err{IoError::make(IoKind::Other, "peer stalled: nothing on " + std::string(what) +
                                                  " stream " + std::to_string(stream.id()) +
                                                  " before the read deadline")};
    }
    if (!*batch) return Err{std::move(ended)};
    for (Record& record : **batch) {
      auto done = QEL_TRY(take(record));
      if (done) return std::move(*done);
    }
  }
}

}  // namespace qel::daemon
