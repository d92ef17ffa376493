#pragma once
// The machine-local directory of bound endpoints: one file "<node id>-<pid>-<random>.addr" per
// endpoint holding its address, so that daemons of one user on one machine find each other by
// node id alone. The directory is the user's own (0700, owner checked).
//
// The process that wrote a file holds a lock (flock) on it for as long as its registration
// lives. A file whose process is gone, or whose pid now belongs to a process that does not hold
// its lock (the pid was given again), is reclaimed by the next registration or lookup, so the
// files of killed daemons do not pile up. The directory goes with its last file.

#include <filesystem>
#include <memory>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/net/records/net_addr.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::net {

// <local socket directory>/endpoints.
std::filesystem::path default_lookup_dir();

// Removes its file when it goes away, and the directory when that was its last file.
class LocalRegistration {
 public:
  // Writes the file (making the directory when missing) and reclaims the files of writers that
  // are gone.
  static IoResult<std::unique_ptr<LocalRegistration>> create(const std::filesystem::path& dir,
                                                             const NetAddr& addr);
  ~LocalRegistration();
  LocalRegistration(const LocalRegistration&) = delete;
  LocalRegistration& operator=(const LocalRegistration&) = delete;
  const std::filesystem::path& file() const { return file_; }

 private:
  LocalRegistration(std::filesystem::path file, platform::OwnedFd lock)
      : file_(std::move(file)), lock_(std::move(lock)) {}
  std::filesystem::path file_;
  platform::OwnedFd lock_;  // the file, locked while the registration lives
};

// The IP addresses that live endpoints of this id registered; empty when none. Reclaims the
// files of writers that are gone, whatever their id.
std::vector<SocketAddr> lookup_local(const std::filesystem::path& dir, const NodeId& id);

}  // namespace qel::net
