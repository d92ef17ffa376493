#pragma once
// The temporary folders of a run, and those that runs killed outright (SIGKILL, a crash) could
// not remove. A run holds a lock (flock) on each folder it makes, on the folder itself, for as
// long as the run lives; the kernel drops it however the run ends. As in the lookup directory of
// endpoint files, the lock, not a process id, tells another run whether the owner still runs: a
// later run removes the folders of this program's naming that belong to its user and whose lock
// it can take.
//
// A folder is locked the moment after it is made. A run that takes that moment's folder for
// abandoned removes it while still empty, and its maker sees that once it has the lock and makes
// another, so a folder in use is never removed.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::scenarios {

class RunFolder {
 public:
  // A new folder "<base>/<prefix>XXXXXX" (mode 0700), locked for as long as this lives. The
  // error names `base` and the cause.
  static Result<RunFolder, std::string> make(const std::filesystem::path& base,
                                             std::string_view prefix);

  const std::filesystem::path& path() const { return path_; }

 private:
  RunFolder(std::filesystem::path path, platform::OwnedFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  platform::OwnedFd lock_;  // the folder itself, locked
};

// Removes every folder directly in `base` named "<prefix>XXXXXX" for one of `prefixes` (six
// letters or digits, as a RunFolder is named) that this user owns and whose lock nobody holds.
// Links and other entries are left alone, whatever their names. How many folders went.
size_t reclaim_abandoned_folders(const std::filesystem::path& base,
                                 std::span<const std::string_view> prefixes);

// Removes `path` with everything beneath it. A link is removed, never followed, and nothing on
// another file system (a mount beneath it) is entered. Absent is done.
IoStatus remove_tree(const std::filesystem::path& path);

}  // namespace qel::scenarios
