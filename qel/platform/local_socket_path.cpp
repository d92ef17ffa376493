#include "qel/platform/local_socket_path.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qel::platform {

std::string local_socket_dir_for(std::optional<std::string_view> xdg_runtime_dir, uid_t uid) {
  // A relative XDG_RUNTIME_DIR would make the socket's place depend on the current directory.
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') {
    return std::string(*xdg_runtime_dir) + "/qel-core";
  }
  return "/tmp/qel-core-" + std::to_string(uid);
}

std::string default_local_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string_view> value;
  if (runtime != nullptr) value = runtime;
  return local_socket_dir_for(value, geteuid());
}

IoStatus check_local_socket_name(std::string_view name) {
  if (name.empty()) return Err{IoError::make(IoKind::InvalidInput, "local socket name is empty")};
  if (name == "." || name == "..") {
    return Err{IoError::make(IoKind::InvalidInput,
                             "local socket name \"" + std::string(name) + "\" is not a file name")};
  }
  if (name.find('/') != std::string_view::npos) {
    return Err{IoError::make(IoKind::InvalidInput,
                             "local socket name \"" + std::string(name) + "\" holds '/'")};
  }
  if (name.find('\0') != std::string_view::npos) {
    return Err{IoError::make(IoKind::InvalidInput, "local socket name holds a NUL byte")};
  }
  return {};
}

IoResult<std::string> local_socket_path(std::string_view dir, std::string_view name) {
  QEL_TRY(check_local_socket_name(name));
  if (dir.empty()) {
    return Err{IoError::make(IoKind::InvalidInput, "local socket directory is empty")};
  }
  if (dir.find('\0') != std::string_view::npos) {
    return Err{IoError::make(IoKind::InvalidInput, "local socket directory holds a NUL byte")};
  }
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path += name;
  if (path.size() > kMaxLocalSocketPath) {
    return Err{IoError::make(IoKind::InvalidInput,
                             "local socket path is " + std::to_string(path.size()) +
                                 " bytes, longer than the " + std::to_string(kMaxLocalSocketPath) +
                                 " a socket address holds: " + path)};
  }
  return path;
}

}  // namespace qel::platform
