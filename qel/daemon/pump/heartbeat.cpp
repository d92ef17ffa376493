#include "qel/daemon/pump/heartbeat.hpp"

#include <string>
#include <system_error>

#include "qel/store/atomic_write.hpp"

namespace qel::daemon {

void pump_heartbeat_write(const std::filesystem::path& path, uint64_t now_ms) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  (void)store::write_atomic(path, std::to_string(now_ms));
}

}  // namespace qel::daemon
