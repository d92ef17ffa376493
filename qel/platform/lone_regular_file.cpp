/*
 * Takes the type, the link count and the returned status from one fstat, so they all describe the
 * same moment; the type is tested first, so a directory is refused as not regular whatever its
 * link count.
 */
#include "qel/platform/lone_regular_file.hpp"

#include <cerrno>
#include <string>

namespace qel::platform {

IoResult<struct stat> stat_lone_regular_file(int fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{IoError::from_errno(errno, "stat " + std::string(what))};
  if (!S_ISREG(st.st_mode))
    return Err{IoError::make(IoKind::InvalidInput, std::string(what) + " is not a regular file")};
  if (st.st_nlink != 1)
    return Err{
        IoError::make(IoKind::InvalidInput,
                      std::string(what) + " has " + std::to_string(st.st_nlink) + " hard links")};
  return st;
}

}  // namespace qel::platform
