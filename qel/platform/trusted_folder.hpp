#pragma once
// Whether a folder can be trusted with a user's secrets, judged the way ssh judges the folders
// of its keys: it and every folder above it belong to the user or to root, and nobody else can
// write in them, since whoever can write in a folder can rename what lies in it and put a
// folder of their own in its place. A group may write only when the user is its one member.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "qel/base/io_error.hpp"

namespace qel::platform {

// The accounts that belong to a group (see lookup_group_members); none when that cannot be told.
using GroupMembersLookup = std::function<std::optional<std::vector<uid_t>>(gid_t)>;

// Whom folders are judged for.
struct FolderTrust {
  uid_t uid = 0;  // the user; root's folders are trusted as well
  // The walk up a path ends with this folder, the user's home in the user database; none: it
  // ends only at a sticky folder of root's or at the root.
  std::optional<std::filesystem::path> user_home;
  // Who belongs to the group of a group-writable folder; none: no such folder is trusted.
  GroupMembersLookup group_members;

  // The effective user, its home and the user database's groups.
  static FolderTrust of_process_user();
};

// PermissionDenied, naming the folder, its owner and what is wrong, unless the folder that `st`
// describes belongs to the user or root and only they can write in it.
IoStatus check_trusted_folder(const std::filesystem::path& path, const struct stat& st,
                              const FolderTrust& trust);

// Makes sure `dir` is a folder only the user (and root) controls: the folders that exist, from
// `dir` (its real path, links resolved) up to the user's home or to the first folder of root's
// with the sticky bit (/tmp, where nobody can rename another's folder), each pass
// check_trusted_folder; the missing ones are then created, each 0700. A relative `dir` is taken
// from the current directory.
IoStatus make_trusted_dirs(const std::filesystem::path& dir, const FolderTrust& trust);

}  // namespace qel::platform
