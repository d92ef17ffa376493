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

void request_trigger_file(const std::filesystem::path& path) {
  (void)platform::create_private_dirs(path.parent_path());
  (void)store::touch_marker_file(path, 0600);
}

void request_advertise_now(const std::filesystem::path& identity_dir) {
  request_trigger_file(advertise_now_path(identity_dir));
}

void request_sync_pull_now(const std::filesystem::path& identity_dir) {
  request_trigger_file(sync_pull_now_path(identity_dir));
}

bool take_trigger_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0;
}

bool take_sync_pull_now(const std::filesystem::path& path) {
  return take_trigger_file(path);
}

}  // namespace qel::daemon
