/*
 * Reads, saves and locks the text file behind a JSON store; saving does not call lock_store, so a
 * load-change-save caller must hold that lock from before the read until after the save.
 */
#include "qel/store/json_store_file.hpp"

#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"

namespace qel::store {
namespace {

IoStatus create_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (parent.empty()) return {};
  return platform::create_private_dirs(parent);
}

}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto bytes = read_regular_file(path, {.max_bytes = max_bytes});
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

IoStatus save_store_text(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  QEL_TRY(create_parent(path));
  return write_atomic(path, text, mode);
}

IoResult<platform::FileLock> lock_store(const std::filesystem::path& path) {
  QEL_TRY(create_parent(path));
  auto lock_path = path;
  // Appended to the name itself: "a.json" gives "a.json.lock". A save replaces the store file, so
  // a lock on that file would stay with the old one.
  lock_path += ".lock";
  return platform::FileLock::acquire(lock_path);
}

}  // namespace qel::store
