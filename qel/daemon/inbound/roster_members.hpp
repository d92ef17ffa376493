#pragma once
// Who the roster file says belongs to this node's mesh, as the file is now: read again whenever
// the file changes (its size, time or inode), so a member added a moment ago counts at once, and
// a check that finds it unchanged costs one stat. Shared by the dispatcher and the network host,
// which ask for every stream a peer opens.

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "qel/base/mutex.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

class RosterMembers {
 public:
  // The roster of `home` (where it is at each look), or the file `roster` when one is given.
  RosterMembers(store::DataHome home, std::filesystem::path roster, std::string self);
  RosterMembers(const RosterMembers&) = delete;
  RosterMembers& operator=(const RosterMembers&) = delete;

  // This node, or a member of some subnet of the roster that is not tombstoned there
  // (is_self_or_known_member). A missing or unreadable roster knows no member.
  bool is_self_or_member(std::string_view remote) const;
  // Reads another roster file from now on.
  void watch(std::filesystem::path roster);

 private:
  struct Stamp {
    bool exists = false;
    off_t size = 0;
    struct timespec mtime {};
    ino_t inode = 0;
    bool operator==(const Stamp& o) const {
      return exists == o.exists && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && inode == o.inode;
    }
  };
  void refresh_locked() const REQUIRES(mu_);

  const store::DataHome home_;
  const std::string self_;
  mutable Mutex mu_;
  std::filesystem::path roster_ GUARDED_BY(mu_);        // the home's when empty
  mutable std::filesystem::path read_ GUARDED_BY(mu_);  // the file last read
  mutable bool loaded_ GUARDED_BY(mu_) = false;
  mutable Stamp stamp_ GUARDED_BY(mu_);
  mutable std::set<std::string, std::less<>> members_ GUARDED_BY(mu_);
};

}  // namespace qel::daemon
