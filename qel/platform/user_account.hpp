#pragma once
// A user's entry in the user database, and the environment a program started for that user
// gets: built from the entry, never carried over from the caller.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::platform {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string name;
  std::string home;
  std::string shell;
};

// None when the uid has no entry.
std::optional<UserAccount> lookup_user(uid_t uid);

// The accounts that belong to group `gid`: those it lists by name and those whose primary group
// it is, each once. None when the group has no entry or a listed name no account.
std::optional<std::vector<uid_t>> lookup_group_members(gid_t gid);

// The search path a login gives an ordinary user.
inline constexpr const char* kUserDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The user's runtime directory as a login gives it (<base>/<uid>, /run/user/<uid>), when it
// exists as a real directory owned by the user and closed to others; none otherwise.
std::optional<std::string> user_runtime_dir(uid_t uid, const std::string& base = "/run/user");

// HOME, USER, LOGNAME, SHELL and PATH of the account, XDG_RUNTIME_DIR when `runtime_dir` is
// given (the user's own programs find their local sockets there), then QEL_HOME when `qel_home`
// holds a non-empty value; nothing else.
std::vector<std::pair<std::string, std::string>> user_environment(
    const UserAccount& account, const std::optional<std::string>& qel_home,
    const std::optional<std::string>& runtime_dir = std::nullopt);

}  // namespace qel::platform
