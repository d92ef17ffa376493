/*
 * Turns each step's trigger and last run time into the mask of steps a turn runs.
 */
#include "qel/daemon/pump/pump_due.hpp"

namespace qel::daemon {

bool step_is_due(std::optional<uint64_t> last_ms, bool forced, uint64_t now_ms,
                 std::chrono::milliseconds period) {
  if (forced || !last_ms) return true;
  // Unsigned subtraction would wrap to a huge value here and make the step due: with last 500 and
  // now 400, elapsed is 0.
  const uint64_t elapsed = now_ms > *last_ms ? now_ms - *last_ms : 0;
  const uint64_t wanted = period.count() > 0 ? static_cast<uint64_t>(period.count()) : 0;
  return elapsed >= wanted;
}

DueSteps due_steps(const std::vector<std::unique_ptr<PumpStep>>& steps,
                   const std::vector<std::optional<uint64_t>>& last_run, uint64_t now_ms) {
  DueSteps due;
  due.mask.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    // Asked before the period is looked at, so a trigger is never left unread.
    const bool forced = steps[i]->forced_now();
    const bool is_due = step_is_due(last_run[i], forced, now_ms, steps[i]->period());
    due.mask.push_back(is_due);
    due.any = due.any || is_due;
  }
  return due;
}

}  // namespace qel::daemon
