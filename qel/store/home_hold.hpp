#pragma once
// One daemon per data home. The daemon of a home holds the home's own lock for as long as it
// runs: the lock of its listening sockets cannot stand for it, since their folder depends on the
// environment (XDG_RUNTIME_DIR set or not) and may be removed under a running daemon (a logout,
// a cleaner of /tmp), after which a second daemon would find no lock there.

#include <filesystem>
#include <utility>

#include "qel/base/io_error.hpp"
#include "qel/platform/process_file_lock.hpp"
#include "qel/platform/trusted_folder.hpp"
#include "qel/store/data_home.hpp"

namespace qel::store {

class DataHomeHold {
 public:
  // The home opened (open_data_home) and its lock taken without waiting. AlreadyExists, naming
  // the home, when a daemon of another process holds it; parts of one program (the daemons a
  // test or the scenario driver runs side by side) share the hold. A daemon that died, SIGKILL
  // included, held nothing any more.
  static IoResult<DataHomeHold> take(const DataHome& home, const platform::FolderTrust& trust);

  const std::filesystem::path& root() const { return root_; }

 private:
  DataHomeHold(std::filesystem::path root, platform::ProcessFileLock lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}

  std::filesystem::path root_;
  platform::ProcessFileLock lock_;
};

}  // namespace qel::store
