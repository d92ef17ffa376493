#include "qel/platform/local_socket_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "qel/base/crypto.hpp"
#include "qel/platform/local_socket_dir.hpp"
#include "qel/platform/machine_id_source.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/platform/user_account.hpp"

namespace qel::platform {
namespace {

// Tells machines apart without the machine id itself ever appearing in a file name.
std::string machine_tag() {
  auto id = read_machine_guid();
  if (!id) id = computer_name();
  if (!id) return {};
  return sha256_hex("qel-core local sockets of " + *id).substr(0, 12);
}

// An absolute path to a folder of the user's in which nobody else may write, else someone could
// put a socket folder of their own there first. Followed if it is a link: where the folder
// really is matters, and only its owner (or root) can have made it point there.
bool users_own_folder(const std::string& dir, uid_t uid) {
  if (dir.empty() || dir.front() != '/') return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 022) == 0;
}

}  // namespace

std::optional<std::string> home_socket_dir(const std::string& home, uid_t uid) {
  if (!users_own_folder(home, uid)) return std::nullopt;
  std::string dir = home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  dir += ".qel-core-run";
  if (const std::string tag = machine_tag(); !tag.empty()) dir += "-" + tag;
  return dir;
}

std::string shared_socket_dir(const std::string& shared, uid_t uid) {
  const std::string base = shared + "/qel-core-" + std::to_string(uid);
  // The user's own directory wins over a free name before it: a name that someone else takes
  // and later frees must not move the user's processes away from where their daemon listens.
  std::optional<std::string> first_free;
  for (int n = 0; n < kMaxSharedSocketDirNames; ++n) {
    std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (!first_free) first_free = std::move(candidate);
      continue;
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) return candidate;
  }
  // None of the user's yet: the listener makes the first free one. With every name taken, the
  // first, which the directory check then refuses.
  return first_free.value_or(base);
}

std::string local_socket_dir_among(const LocalSocketPlaces& places, uid_t uid) {
  std::optional<std::string> candidates[3];
  // A relative XDG_RUNTIME_DIR would make the socket's place depend on the current directory.
  if (places.xdg_runtime_dir && users_own_folder(*places.xdg_runtime_dir, uid)) {
    candidates[0] = *places.xdg_runtime_dir + "/qel-core";
  }
  if (auto runtime = user_runtime_dir(uid, places.login_runtime_base)) {
    candidates[1] = *runtime + "/qel-core";
  }
  // The home of the user database, not $HOME: every process of the user must agree on the
  // place, whatever its environment says.
  if (places.account_home) candidates[2] = home_socket_dir(*places.account_home, uid);
  for (const auto& candidate : candidates) {
    if (candidate && local_socket_dir_usable(*candidate, uid)) return *candidate;
  }
  return shared_socket_dir(places.shared, uid);
}

std::string local_socket_dir_for(std::optional<std::string_view> xdg_runtime_dir, uid_t uid) {
  LocalSocketPlaces places;
  if (xdg_runtime_dir) places.xdg_runtime_dir = std::string(*xdg_runtime_dir);
  if (auto account = lookup_user(uid)) places.account_home = account->home;
  return local_socket_dir_among(places, uid);
}

std::string default_local_socket_dir() {
  return default_local_socket_dir(read_process_settings());
}

std::string default_local_socket_dir(const ProcessSettings& settings) {
  std::optional<std::string_view> value;
  if (settings.xdg_runtime_dir) value = *settings.xdg_runtime_dir;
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

IoResult<std::string> local_socket_file(std::string_view dir, std::string_view name) {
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
  return path;
}

IoResult<std::string> local_socket_path(std::string_view dir, std::string_view name) {
  std::string path = QEL_TRY(local_socket_file(dir, name));
  if (path.size() > kMaxLocalSocketPath) {
    return Err{IoError::make(IoKind::InvalidInput,
                             "local socket path is " + std::to_string(path.size()) +
                                 " bytes, longer than the " + std::to_string(kMaxLocalSocketPath) +
                                 " a socket address holds: " + path)};
  }
  return path;
}

}  // namespace qel::platform
