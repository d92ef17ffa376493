/*
 * Reads the system clock as Unix milliseconds; clamping negative counts keeps the unsigned cast
 * from wrapping to a huge value.
 */
#include "qel/base/clock.hpp"

#include <chrono>

namespace qel {

uint64_t now_unix_ms() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
}

}  // namespace qel
