/*
 * Makes a chain of directories from the top down, recursing until an ancestor exists or, for a
 * relative path such as "a/b", the parent is empty.
 */
#include "qel/platform/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qel::platform {

IoStatus create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  if (parent != dir) QEL_TRY(create_private_dirs(parent));
  // EEXIST may mean that another process made the directory meanwhile or that something else has
  // the name; the check below tells them apart.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err{IoError::from_errno(errno, "create directory " + dir.string())};
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return Err{IoError::from_errno(ENOTDIR, "create directory " + dir.string())};
  }
  return {};
}

}  // namespace qel::platform
