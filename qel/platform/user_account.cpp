#include "qel/platform/user_account.hpp"

#include <pwd.h>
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

std::vector<std::pair<std::string, std::string>> user_environment(
    const UserAccount& account, const std::optional<std::string>& qel_home) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", account.home},   {"USER", account.name},     {"LOGNAME", account.name},
      {"SHELL", account.shell}, {"PATH", kUserDefaultPath},
  };
  if (qel_home && !qel_home->empty()) env.emplace_back("QEL_HOME", *qel_home);
  return env;
}

}  // namespace qel::platform
