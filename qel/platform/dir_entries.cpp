/*
 * Turns each readdir result on one open directory stream into a name, an error or the end marker.
 */
#include "qel/platform/dir_entries.hpp"

#include <cerrno>
#include <cstring>

namespace qel::platform {

IoResult<DirEntries> DirEntries::open(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return Err{IoError::from_errno(errno, "open directory " + dir.string())};
  return DirEntries(dir, handle);
}

DirStep DirEntries::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and the end leaves errno unchanged, so
    // clearing it first tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(handle_.get());
    if (entry == nullptr) {
      if (errno == 0) return std::nullopt;
      return IoResult<std::string>(
          Err{IoError::from_errno(errno, "read directory " + dir_.string())});
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return IoResult<std::string>(std::string(entry->d_name));
  }
}

}  // namespace qel::platform
