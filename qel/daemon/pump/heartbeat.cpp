/*
 * Writes the caller's time as decimal text by atomic replacement; a path with no parent part skips
 * the directory step.
 */
#include "qel/daemon/pump/heartbeat.hpp"

#include <string>

#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"

namespace qel::daemon {

void pump_heartbeat_write(const std::filesystem::path& path, uint64_t now_ms) {
  if (path.has_parent_path()) (void)platform::create_private_dirs(path.parent_path());
  (void)store::write_atomic(path, std::to_string(now_ms));
}

}  // namespace qel::daemon
