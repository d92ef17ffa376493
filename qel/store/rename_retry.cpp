/*
 * Runs a rename callback until it succeeds, fails for good or uses up its attempts.
 */
#include "qel/store/rename_retry.hpp"

#include <algorithm>
#include <cerrno>

namespace qel::store {

bool rename_error_is_transient(int err) {
  return err == EBUSY;
}

int rename_with_retry(const std::function<int()>& attempt,
                      const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int failures = 1;; ++failures) {
    const int err = attempt();
    if (err == 0) return 0;
    if (failures >= kRenameAttempts || !rename_error_is_transient(err)) return err;
    // The waits grow as 2, 4, up to 18 ms: nine sleeps, 90 ms in total.
    sleep(std::chrono::milliseconds(std::min(2 * failures, 50)));
  }
}

}  // namespace qel::store
