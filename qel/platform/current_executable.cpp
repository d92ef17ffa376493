/*
 * Reads the /proc/self/exe link into a buffer that doubles until the path fits.
 */
#include "qel/platform/current_executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qel::platform {

IoResult<std::string> current_executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Err{IoError::from_errno(errno, "finding the running executable")};
    // readlink truncates silently and adds no NUL, so a completely filled buffer counts as too
    // small; sizes 4096 to 65536 are tried.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    if (buffer.size() >= (1u << 16)) {
      return Err{IoError::make(IoKind::Other, "finding the running executable: path too long")};
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qel::platform
