#pragma once
// The socket directory is the only access control on a local socket's file, so it must be
// ours alone: a real directory (not a symlink), owned by the effective uid, mode 0700.

#include <sys/types.h>

#include <string>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

// Whether `dir` can be the socket directory of `uid`: a real directory of the user's, closed
// to others, that the user can bind in; or, when missing, one the user can make in its parent.
// Either way on a mount that is not read-only. Judged by owner and mode bits, never by
// access(2), which lets root through everywhere.
bool local_socket_dir_usable(const std::string& dir, uid_t uid);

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
