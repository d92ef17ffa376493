#pragma once
// The address a socket file in a checked socket directory is bound or reached at.
//
// A socket address holds a path of at most 107 bytes. When "<dir>/<name>" is longer (a deep
// home or runtime directory), the file is reached through the directory's open descriptor as
// /proc/self/fd/<n>/<name>: the socket still lies in the same directory under the same name,
// so every process finds it there, and no other place has to be chosen for it.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

class LocalSocketAddress {
 public:
  // Checks the name, opens and checks `dir` (see open_local_socket_dir: owned by `owner`, closed
  // to others, not a link) and builds the address of `name` in it. InvalidInput when the name
  // does not fit a socket address even through the descriptor.
  static IoResult<LocalSocketAddress> in(std::string_view dir, std::string_view name, uid_t owner);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }
  // "<dir>/<name>", for messages and for the file's removal.
  const std::string& path() const { return path_; }
  // The directory that passed the check, and the name in it.
  int dir_fd() const { return dir_.get(); }
  const std::string& name() const { return name_; }

 private:
  LocalSocketAddress(OwnedFd dir, std::string name, std::string path, const sockaddr_un& addr)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)), addr_(addr) {}

  OwnedFd dir_;
  std::string name_;
  std::string path_;
  sockaddr_un addr_{};
};

}  // namespace qel::platform
