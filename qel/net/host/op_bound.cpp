/*
 * Builds the error for a network operation that outlived its bound and spells the bound out in the
 * text: 10000 ms gives "exceeded the 10s bound".
 */
#include "qel/net/host/op_bound.hpp"

#include "qel/base/duration_text.hpp"

namespace qel::net {

std::string format_bound(std::chrono::milliseconds bound) {
  return format_duration(bound);
}

IoError bound_exceeded(std::chrono::milliseconds bound) {
  return IoError::make(IoKind::Other, "broker QUIC op exceeded the " + format_bound(bound) +
                                          " bound (peer unresponsive) — failing as an ordinary "
                                          "per-peer error");
}

}  // namespace qel::net
