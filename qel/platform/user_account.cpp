/*
 * Reads users and groups from the system's databases and derives from them what a program run for
 * a user needs. Lookups go through with_entry_buffer, which retries with more room, and copy what
 * they keep before that buffer is gone. Group membership combines the names a group lists with a
 * walk over the accounts that have it as primary group, and gives no answer rather than a partial
 * one.
 */
#include "qel/platform/user_account.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qel/base/mutex.hpp"

namespace qel::platform {
namespace {

// Calls `lookup(buffer, size)` (a getpwuid_r-like function) with a buffer that grows while the
// entry does not fit; the lookup's return code.
template <class Lookup>
int with_entry_buffer(long size_hint, Lookup lookup) {
  // sysconf returns -1 when the system states no size, hence the fallback.
  const long suggested = ::sysconf(size_hint);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    const int rc = lookup(buffer.data(), buffer.size());
    // From 16384 bytes, six doublings reach the 1 MiB limit; an entry too large even for that
    // returns ERANGE. `lookup` may thus run several times and must tolerate being repeated.
    if (rc != ERANGE || buffer.size() >= (1u << 20)) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<uid_t> uid_of_name(const char* name) {
  std::optional<uid_t> uid;
  (void)with_entry_buffer(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name, &entry, buffer, size, &found);
    // None covers an unknown name as well as a failed lookup, since the return code is dropped.
    if (rc == 0 && found != nullptr) uid = found->pw_uid;
    return rc;
  });
  return uid;
}

// The accounts whose primary group is `gid`. The user database can only be walked through one
// cursor per process, so walks take turns.
std::optional<std::vector<uid_t>> primary_members(gid_t gid) {
  static Mutex walk_mu;
  MutexLock lock(walk_mu);
  std::vector<uid_t> members;
  ::setpwent();
  const int rc = with_entry_buffer(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size) {
    // A retry with a larger buffer enters this loop again without rewinding the cursor, so the
    // members gathered so far are kept.
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      const int step = ::getpwent_r(&entry, buffer, size, &found);
      // ENOENT marks the end of the database, not a failure, so it becomes 0.
      if (step == ENOENT) return 0;
      if (step != 0) return step;
      if (found->pw_gid == gid) members.push_back(found->pw_uid);
    }
  });
  ::endpwent();
  // A walk that broke off may have missed members, and a short list would make the group look
  // smaller than it is.
  if (rc != 0) return std::nullopt;
  return members;
}

}  // namespace

std::optional<UserAccount> lookup_user(uid_t uid) {
  std::optional<UserAccount> account;
  (void)with_entry_buffer(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer, size, &found);
    if (rc != 0 || found == nullptr) return rc;
    // The entry's strings point into `buffer`, so they are copied before the lambda returns.
    UserAccount& a = account.emplace();
    a.uid = found->pw_uid;
    a.gid = found->pw_gid;
    a.name = found->pw_name ? found->pw_name : "";
    a.home = found->pw_dir ? found->pw_dir : "";
    a.shell = found->pw_shell ? found->pw_shell : "";
    // An empty shell field means the system shell, as login reads it.
    if (a.shell.empty()) a.shell = "/bin/sh";
    return rc;
  });
  return account;
}

std::optional<std::vector<uid_t>> lookup_group_members(gid_t gid) {
  std::vector<std::string> names;
  // Tells a group that lists no names, which is normal, from one that has no entry.
  bool listed = false;
  (void)with_entry_buffer(_SC_GETGR_R_SIZE_MAX, [&](char* buffer, size_t size) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrgid_r(gid, &entry, buffer, size, &found);
    if (rc == 0 && found != nullptr) {
      listed = true;
      for (char** name = found->gr_mem; name != nullptr && *name != nullptr; ++name) {
        names.emplace_back(*name);
      }
    }
    return rc;
  });
  if (!listed) return std::nullopt;
  auto members = primary_members(gid);
  if (!members) return std::nullopt;
  for (const std::string& name : names) {
    const auto uid = uid_of_name(name.c_str());
    if (!uid) return std::nullopt;
    members->push_back(*uid);
  }
  // std::unique drops only neighbouring duplicates, so sorting comes first: 1000, 1001, 1000
  // becomes 1000, 1000, 1001 and then 1000, 1001.
  std::sort(members->begin(), members->end());
  members->erase(std::unique(members->begin(), members->end()), members->end());
  return members;
}

std::optional<std::string> user_runtime_dir(uid_t uid, const std::string& base) {
  const std::string dir = base + "/" + std::to_string(uid);
  struct stat st {};
  // lstat does not follow a link, so a link to a directory is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // The mask covers every permission bit of group and others: 0700 passes, 0750 leaves 050 and is
  // refused.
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
