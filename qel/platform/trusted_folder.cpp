#include "qel/platform/trusted_folder.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "qel/platform/user_account.hpp"

namespace qel::platform {
namespace fs = std::filesystem;

namespace {

std::string describe_user(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (auto account = lookup_user(uid); account && !account->name.empty()) {
    text += " (" + account->name + ")";
  }
  return text;
}

std::string describe_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

IoError refused(const fs::path& path, const struct stat& st, const std::string& what) {
  return IoError::make(IoKind::PermissionDenied, "folder " + path.string() + " (owner " +
                                                     describe_user(st.st_uid) + ", mode " +
                                                     describe_mode(st.st_mode) + ") " + what);
}

bool same_folder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the user's home is, to end the walk there; none when it has no folder.
std::optional<struct stat> user_home_folder(const FolderTrust& trust) {
  struct stat st {};
  if (!trust.user_home || ::stat(trust.user_home->c_str(), &st) != 0) return std::nullopt;
  return st;
}

IoResult<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return Err{IoError::from_errno(errno, "resolving folder " + path.string())};
  return fs::path(real.get());
}

}  // namespace

FolderTrust FolderTrust::of_process_user() {
  FolderTrust trust;
  trust.uid = ::geteuid();
  if (auto account = lookup_user(trust.uid); account && fs::path(account->home).is_absolute()) {
    trust.user_home = account->home;
  }
  trust.group_members = lookup_group_members;
  return trust;
}

IoStatus check_trusted_folder(const fs::path& path, const struct stat& st,
                              const FolderTrust& trust) {
  if (st.st_uid != trust.uid && st.st_uid != 0) {
    return Err{refused(path, st, "belongs to another user than " + describe_user(trust.uid))};
  }
  if ((st.st_mode & S_IWOTH) != 0) return Err{refused(path, st, "can be written by every user")};
  if ((st.st_mode & S_IWGRP) != 0) {
    // A group of no members is no safer than one of many: a set-group-id program of that group
    // writes with its rights.
    const auto members = trust.group_members ? trust.group_members(st.st_gid) : std::nullopt;
    const bool only_user = members && !members->empty() &&
                           std::all_of(members->begin(), members->end(),
                                       [&](uid_t member) { return member == trust.uid; });
    if (!only_user) {
      return Err{refused(path, st,
                         "can be written by group " + std::to_string(st.st_gid) +
                             (members ? ", which has members besides " + describe_user(trust.uid)
                                      : ", whose members cannot be told"))};
    }
  }
  return {};
}

IoStatus make_trusted_dirs(const fs::path& dir, const FolderTrust& trust) {
  if (dir.empty()) return Err{IoError::make(IoKind::InvalidInput, "folder path is empty")};
  std::error_code ec;
  fs::path wanted = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return Err{IoError::from_errno(ec.value(), "resolving folder " + dir.string())};
  wanted = wanted.lexically_normal();
  if (!wanted.has_filename() && wanted != wanted.root_path()) wanted = wanted.parent_path();

  // The deepest folder that exists; below it, the names still to be made (deepest first).
  fs::path existing = wanted;
  std::vector<fs::path> missing;
  for (struct stat st{}; ::lstat(existing.c_str(), &st) != 0;) {
    if (errno != ENOENT) return Err{IoError::from_errno(errno, "folder " + existing.string())};
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  // Links are followed to where the folders really are, and those are judged.
  const fs::path real = QEL_TRY(real_path(existing));
  const std::optional<struct stat> home = user_home_folder(trust);
  for (fs::path at = real;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      return Err{IoError::from_errno(errno, "folder " + at.string())};
    }
    if (!S_ISDIR(st.st_mode)) {
      return Err{IoError::make(IoKind::InvalidInput, at.string() + " is not a folder")};
    }
    // Others may make folders in a sticky one of root's but not move or replace one of ours.
    // The wanted folder itself is never such a shared one.
    const bool is_wanted = at == real && missing.empty();
    if (!is_wanted && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) break;
    QEL_TRY(check_trusted_folder(at, st, trust));
    if (home && same_folder(st, *home)) break;
    if (at == at.root_path()) break;
  }

  fs::path made = real;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    made /= *name;
    if (::mkdir(made.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return Err{IoError::from_errno(errno, "creating folder " + made.string())};
    // Made meanwhile, by the user or root (nobody else can write in the folder above).
    struct stat st {};
    if (::lstat(made.c_str(), &st) != 0) {
      return Err{IoError::from_errno(errno, "folder " + made.string())};
    }
    if (!S_ISDIR(st.st_mode)) {
      return Err{IoError::make(IoKind::InvalidInput, made.string() + " is not a folder")};
    }
    QEL_TRY(check_trusted_folder(made, st, trust));
  }
  return {};
}

}  // namespace qel::platform
