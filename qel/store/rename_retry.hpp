#pragma once
// The bounded retry of a rename that the system refuses because the target is busy.

#include <chrono>
#include <functional>

namespace qel::store {

inline constexpr int kRenameAttempts = 10;

// Linux reports a target that is in use by the system (a mount point, for one) as EBUSY;
// every other error is final.
bool rename_error_is_transient(int err);

// Runs `attempt` (0 on success, else an errno) up to kRenameAttempts times, sleeping
// min(2 x failures, 50) ms between transient failures. Returns 0 or the last errno.
int rename_with_retry(const std::function<int()>& attempt,
                      const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace qel::store
