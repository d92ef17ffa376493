#include "qel/net/host/op_bound.hpp"

namespace qel::net {

std::string format_bound(std::chrono::milliseconds bound) {
  auto ms = bound.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(digits.begin(), 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

IoError bound_exceeded(std::chrono::milliseconds bound) {
  return IoError::make(IoKind::Other, "broker QUIC op exceeded the " + format_bound(bound) +
                                          " bound (peer unresponsive) — failing as an ordinary "
                                          "per-peer error");
}

}  // namespace qel::net
