/*
 * Answers membership questions from a cached set of node ids, reloading the roster only when its
 * path or file stamp has changed. Queries and watch() share the cache under mu_.
 */
#include "qel/daemon/inbound/roster_members.hpp"

#include "qel/daemon/inbound/remote_member.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

RosterMembers::RosterMembers(store::DataHome home, std::filesystem::path roster, std::string self)
    : home_(std::move(home)), self_(std::move(self)), roster_(std::move(roster)) {}

void RosterMembers::watch(std::filesystem::path roster) {
  // Clearing loaded_ forces a reload at the next query, whatever the stamp says.
  MutexLock lock(mu_);
  roster_ = std::move(roster);
  loaded_ = false;
}

void RosterMembers::refresh_locked() const {
  const std::filesystem::path path = roster_.empty() ? home_.roster_path() : roster_;
  Stamp now;
  struct stat st {};
  // Taken before the load: if the file changes in between, the older stamp is stored and the next
  // query loads again.
  if (::stat(path.c_str(), &st) == 0) {
    now = {true, st.st_size, st.st_mtim, st.st_ino};
  }
  if (loaded_ && now == stamp_ && path == read_) return;
  const store::RosterStore roster = store::RosterStore::load(path);
  read_ = path;
  members_.clear();
  for (const store::RosterEntry& e : roster.members)
    if (is_self_or_known_member(roster, self_, e.pubkey_hex)) members_.insert(e.pubkey_hex);
  stamp_ = now;
  loaded_ = true;
}

bool RosterMembers::is_self_or_member(std::string_view remote) const {
  if (remote.empty()) return false;
  if (remote == self_) return true;
  MutexLock lock(mu_);
  refresh_locked();
  return members_.count(remote) > 0;
}

}  // namespace qel::daemon
