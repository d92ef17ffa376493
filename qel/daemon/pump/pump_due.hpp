#pragma once
// When a pump step is due, and which steps a turn runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qel/daemon/pump/pump_step.hpp"

namespace qel::daemon {

// Due when forced, when it never ran, or when at least `period` has passed since `last_ms`
// (no time when `now_ms` is not later). Equal counts as due; a zero period is always due.
bool step_is_due(std::optional<uint64_t> last_ms, bool forced, uint64_t now_ms,
                 std::chrono::milliseconds period);

struct DueSteps {
  std::vector<bool> mask;  // one per step, in table order
  bool any = false;
};

// Asks every step, in order, forced_now() and then period(): each step's forced_now() is called
// at every turn, also when its period alone makes it due, so a trigger file is consumed at the
// first turn after it appears.
DueSteps due_steps(const std::vector<std::unique_ptr<PumpStep>>& steps,
                   const std::vector<std::optional<uint64_t>>& last_run, uint64_t now_ms);

}  // namespace qel::daemon
