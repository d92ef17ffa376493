#pragma once
// A FIFO planted where the code under test expects a plain file: an open of it that waits for
// the other end would hang the caller for good.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qel::test_support {

class PlantedFifo {
 public:
  explicit PlantedFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0)
      throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  }

  const std::filesystem::path& path() const { return path_; }

  // Lets every open of the FIFO that waits for its other end go on: an open for reading and
  // writing waits for nobody and is the other end of both. Closing it at once leaves a reader
  // that got in at the end of the data.
  void release_waiters() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::test_support
