/*
 * Maps subnet names to registry files and replaces a file as a whole, so that a reader opening the
 * target finds either the old or the new content. The bytes go to a temporary file in the target's
 * own directory, which keeps the rename within one file system, and only a fully written file is
 * renamed.
 */
#include "qel/daemon/registry/registry_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/write_all.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

// Creates a temporary file that no other write uses.
IoResult<std::pair<fs::path, platform::OwnedFd>> create_unique_temp(const fs::path& target) {
  const std::string stem = target.stem().string();
  for (;;) {
    fs::path tmp = target.parent_path() / (stem + "." + to_hex(random_bytes(8)) + ".json.tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{std::move(tmp), platform::OwnedFd(fd)};
    // Only a name that is already taken leads to another try with new random bytes; any other
    // error, such as a missing directory, would repeat forever.
    if (errno != EEXIST) return Err{IoError::from_errno(errno, "create " + tmp.string())};
  }
}

}  // namespace

std::optional<fs::path> registry_file_path(const fs::path& dir, std::string_view subnet) {
  if (!store::is_single_component(subnet)) return std::nullopt;
  return dir / (std::string(subnet) + ".json");
}

IoStatus write_json_atomic(const fs::path& target, std::string_view bytes,
                           const RenameSleep& sleep) {
  auto [tmp, fd] = QEL_TRY(create_unique_temp(target));
  if (auto written = write_all(fd.get(), bytes, "write " + tmp.string()); !written) {
    fd.reset();
    ::unlink(tmp.c_str());
    return written;
  }
  fd.reset();
  int err = 0;
  for (int attempt = 0; attempt < kRegistryRenameAttempts; ++attempt) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
    // Saved at once, because the pause and the final unlink can overwrite errno.
    err = errno;
    if (attempt + 1 == kRegistryRenameAttempts) break;
    // Doubles with each attempt, from 20 ms to 160 ms, so a rename that keeps failing costs 300 ms
    // of pauses.
    const auto pause = std::chrono::milliseconds(20 << attempt);
    if (sleep)
      sleep(pause);
    else
      std::this_thread::sleep_for(pause);
  }
  // A unique temporary is of no use to a later write: leave nothing behind.
  ::unlink(tmp.c_str());
  return Err{IoError::from_errno(err, "rename " + tmp.string() + " to " + target.string())};
}

}  // namespace qel::daemon
