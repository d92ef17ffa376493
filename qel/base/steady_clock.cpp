/*
 * Reads the monotonic std::chrono clock as whole milliseconds since its own epoch, dropping
 * fractions.
 */
#include "qel/base/steady_clock.hpp"

#include <chrono>

namespace qel {

uint64_t SteadyClock::now_ms() const {
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

}  // namespace qel
