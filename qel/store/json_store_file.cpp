#include "qel/store/json_store_file.hpp"

#include <system_error>

#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/private_dir.hpp"

namespace qel::store {
namespace {

IoStatus create_parent(const std::filesystem::path& path, DirMode dirs) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  if (dirs == DirMode::OwnerOnly) return create_private_dirs(parent);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err{IoError::from_errno(ec.value(), "create directory " + parent.string())};
  return {};
}

}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

IoStatus save_store_text(const std::filesystem::path& path, std::string_view text, mode_t mode,
                         DirMode dirs) {
  QEL_TRY(create_parent(path, dirs));
  return write_atomic(path, text, mode);
}

IoResult<platform::FileLock> lock_store(const std::filesystem::path& path, DirMode dirs) {
  QEL_TRY(create_parent(path, dirs));
  auto lock_path = path;
  lock_path += ".lock";
  return platform::FileLock::acquire(lock_path);
}

}  // namespace qel::store
