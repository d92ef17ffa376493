#pragma once
// When a wait must give up. No value means the wait is unbounded.

#include <chrono>
#include <optional>

namespace qel {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

}  // namespace qel
