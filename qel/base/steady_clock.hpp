#pragma once
// Monotonic milliseconds behind the Clock interface, for waits that must not follow changes
// of the wall clock (a stalled controller is measured with it).

#include "qel/base/clock.hpp"

namespace qel {

class SteadyClock final : public Clock {
 public:
  uint64_t now_ms() const override;
};

}  // namespace qel
