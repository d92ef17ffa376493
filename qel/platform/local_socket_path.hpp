#pragma once
// Where a local socket lives: one private per-user directory, the socket name kept whole as
// the file name inside it. Names never reach the abstract namespace.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::platform {

// A sockaddr_un path holds 108 bytes, one of them the terminating NUL.
inline constexpr std::size_t kMaxLocalSocketPath = 107;

// $XDG_RUNTIME_DIR/qel-core when that variable holds an absolute path, else
// /tmp/qel-core-<effective uid>. Nothing is created or checked here.
std::string default_local_socket_dir();
// The same rule for another environment's XDG_RUNTIME_DIR and uid.
std::string local_socket_dir_for(std::optional<std::string_view> xdg_runtime_dir, uid_t uid);

// Refuses names that are empty, "." or "..", or hold '/' or NUL (InvalidInput).
IoStatus check_local_socket_name(std::string_view name);

// "<dir>/<name>" after check_local_socket_name; InvalidInput when it does not fit sun_path.
IoResult<std::string> local_socket_path(std::string_view dir, std::string_view name);

}  // namespace qel::platform
