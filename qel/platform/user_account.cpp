#include "qel/platform/user_account.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::platform {

std::optional<UserAccount> lookup_user(uid_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    UserAccount account;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    account.name = found->pw_name ? found->pw_name : "";
    account.home = found->pw_dir ? found->pw_dir : "";
    account.shell = found->pw_shell ? found->pw_shell : "";
    // An empty shell field means the system shell, as login reads it.
    if (account.shell.empty()) account.shell = "/bin/sh";
    return account;
  }
}

std::optional<std::string> user_runtime_dir(uid_t uid, const std::string& base) {
  const std::string dir = base + "/" + std::to_string(uid);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != uid || (st.st_mode & 077) != 0) return std::nullopt;
  return dir;
}

std::vector<std::pair<std::string, std::string>> user_environment(
    const UserAccount& account, const std::optional<std::string>& qel_home,
    const std::optional<std::string>& runtime_dir) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", account.home},   {"USER", account.name},     {"LOGNAME", account.name},
      {"SHELL", account.shell}, {"PATH", kUserDefaultPath},
  };
  if (runtime_dir) env.emplace_back("XDG_RUNTIME_DIR", *runtime_dir);
  if (qel_home && !qel_home->empty()) env.emplace_back("QEL_HOME", *qel_home);
  return env;
}

}  // namespace qel::platform
