#pragma once
// The socket directory is the only access control on a local socket's file, so it must be
// ours alone: a real directory (not a symlink), owned by the effective uid, mode 0700.

#include <sys/types.h>

#include <string>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

// Creates the directory (one level, mode 0700) when missing, then checks it.
IoStatus prepare_local_socket_dir(const std::string& dir);

// PermissionDenied when the directory is another user's, a symlink, or open to group or
// world; NotFound when missing.
IoStatus check_local_socket_dir(const std::string& dir);
// The same with the owner named: root reaching the daemon of the user it starts one for.
IoStatus check_local_socket_dir(const std::string& dir, uid_t owner);

// The checked directory, opened: work done through this descriptor happens in the directory
// that passed the check, whatever becomes of its path meanwhile.
IoResult<OwnedFd> open_local_socket_dir(const std::string& dir, uid_t owner);

}  // namespace qel::platform
