#include "qel/store/xfer.hpp"

#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/safe_file_id.hpp"

namespace qel::store {
namespace fs = std::filesystem;

std::string_view xfer_direction_name(XferDirection direction) {
  return direction == XferDirection::Send ? "send" : "recv";
}

fs::path xfer_progress_path(const fs::path& dir, std::string_view xfer_id,
                            XferDirection direction) {
  return dir /
         (safe_file_id(xfer_id) + "." + std::string(xfer_direction_name(direction)) + ".json");
}

IoStatus write_xfer_progress(const fs::path& dir, XferDirection direction,
                             const XferProgress& progress) {
  QEL_TRY(platform::create_private_dirs(dir));
  return write_atomic_unflushed(xfer_progress_path(dir, progress.xfer_id, direction),
                                json::to_text(progress));
}

}  // namespace qel::store
