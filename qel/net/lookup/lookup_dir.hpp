#pragma once
// The machine-local directory of bound endpoints: one file per endpoint holding its address,
// so that daemons of one user on one machine find each other by node id alone. The directory
// is the user's own (0700, owner checked); a file whose process is gone is removed by the next
// lookup that meets it.

#include <filesystem>
#include <memory>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::net {

// <local socket directory>/endpoints.
std::filesystem::path default_lookup_dir();

// Removes its file when it goes away.
class LocalRegistration {
 public:
  static IoResult<std::unique_ptr<LocalRegistration>> create(const std::filesystem::path& dir,
                                                             const NetAddr& addr);
  ~LocalRegistration();
  LocalRegistration(const LocalRegistration&) = delete;
  LocalRegistration& operator=(const LocalRegistration&) = delete;
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit LocalRegistration(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
};

// The IP addresses that live endpoints of this id registered; empty when none.
std::vector<SocketAddr> lookup_local(const std::filesystem::path& dir, const NodeId& id);

}  // namespace qel::net
