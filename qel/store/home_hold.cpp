/*
 * Opens a data home and ties its daemon lock to the returned object, so both last equally long.
 */
#include "qel/store/home_hold.hpp"

namespace qel::store {

IoResult<DataHomeHold> DataHomeHold::take(const DataHome& home,
                                          const platform::FolderTrust& trust) {
  std::filesystem::path root = QEL_TRY(open_data_home(home, trust));
  // The lock path comes from the root that open_data_home returned, not from the home passed in.
  auto lock = platform::ProcessFileLock::take(DataHome::at(root).daemon_lock_path());
  if (!lock) {
    // Only a lock held elsewhere becomes AlreadyExists; other failures keep their kind and gain
    // the home's path.
    if (lock.error().kind == IoKind::WouldBlock) {
      return Err{IoError::make(IoKind::AlreadyExists,
                               "data home " + root.string() + " is in use by another daemon")};
    }
    return Err{IoError::make(lock.error().kind,
                             "data home " + root.string() + ": " + lock.error().message)};
  }
  return DataHomeHold(std::move(root), std::move(*lock));
}

}  // namespace qel::store
