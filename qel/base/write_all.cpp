#include "qel/base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace qel {

IoStatus write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Err{IoError::from_errno(n < 0 ? errno : EIO, context)};
  }
  return {};
}

}  // namespace qel
