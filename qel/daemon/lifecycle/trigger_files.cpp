/*
 * Makes and takes the files that ask for an early step. A request first ensures the parent
 * directory and then touches the file, so the touch does not fail for want of a directory; a take
 * simply unlinks it.
 */
#include "qel/daemon/lifecycle/trigger_files.hpp"

#include <unistd.h>

#include "qel/platform/private_dirs.hpp"
#include "qel/store/marker_file.hpp"

namespace qel::daemon {

std::filesystem::path advertise_now_path(const std::filesystem::path& identity_dir) {
  return identity_dir / "advertise-now";
}

std::filesystem::path sync_pull_now_path(const std::filesystem::path& identity_dir) {
  return identity_dir / "sync-pull-now";
}

IoStatus request_trigger_file(const std::filesystem::path& path) {
  QEL_TRY(platform::create_private_dirs(path.parent_path()));
  return store::touch_own_marker_file(path, 0600);
}

IoStatus request_advertise_now(const std::filesystem::path& identity_dir) {
  return request_trigger_file(advertise_now_path(identity_dir));
}

IoStatus request_sync_pull_now(const std::filesystem::path& identity_dir) {
  return request_trigger_file(sync_pull_now_path(identity_dir));
}

// The unlink is test and removal in one step, so of two callers racing for one trigger a single
// one gets true.
bool take_trigger_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0;
}

bool take_sync_pull_now(const std::filesystem::path& path) {
  return take_trigger_file(path);
}

}  // namespace qel::daemon
