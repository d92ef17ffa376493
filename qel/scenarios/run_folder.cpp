#include "qel/scenarios/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace qel::scenarios {
namespace {

namespace fs = std::filesystem;
using platform::OwnedFd;

// A maker that loses its new folder to a run reclaiming it in the moment before the lock makes
// another; each retry means that happened again.
constexpr int kMakeAttempts = 16;
// mkdtemp's six characters.
constexpr size_t kSuffixChars = 6;
// Deeper trees than the daemons make are left in place rather than hold a descriptor per level.
constexpr int kMaxDepth = 128;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool named_by(std::string_view name, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixChars) continue;
    bool plain = true;
    for (char c : name.substr(prefix.size())) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (plain) return true;
  }
  return false;
}

// Waits while another run holds it (only a run removing the folder does, briefly). False when
// the file system offers no lock: nobody else can take one there either.
bool lock_folder(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Taken only when nobody holds it.
bool try_lock_folder(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `dir_fd` is still the directory `opened` was opened as.
bool still_named(int dir_fd, const char* name, int opened) {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(opened, &by_fd) == 0 &&
         ::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(by_fd, by_name);
}

// The names in the open directory, "." and ".." left out.
IoResult<std::vector<std::string>> names_in(int dir_fd, const std::string& what) {
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Err{IoError::from_errno(errno, "list " + what)};
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    return Err{IoError::from_errno(err, "list " + what)};
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Err{IoError::from_errno(err, "list " + what)};
  return names;
}

IoStatus remove_children(int dir_fd, dev_t dev, int depth, const std::string& what);

// Removes the entry `name` of `parent_fd` (of the tree named `what`), descending into a directory
// on `dev` through descriptors opened without following links.
IoStatus remove_entry(int parent_fd, const std::string& name, dev_t dev, int depth,
                      const std::string& what) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Err{IoError::from_errno(errno, "stat in " + what)};
  }
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != dev) return Err{IoError::from_errno(EXDEV, "leave a mount in " + what)};
    if (depth >= kMaxDepth) return Err{IoError::from_errno(ELOOP, "descend into " + what)};
    OwnedFd fd(::openat(parent_fd, name.c_str(), kDirFlags));
    if (fd) {
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != dev)
        return Err{IoError::from_errno(EXDEV, "leave a mount in " + what)};
      QEL_TRY(remove_children(fd.get(), dev, depth + 1, what));
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      return Err{IoError::from_errno(errno, "remove a folder in " + what)};
    }
    // Replaced since it was looked at (by a link, say): removed below as what it is now.
    if (errno != ELOOP && errno != ENOTDIR) {
      if (errno == ENOENT) return {};
      return Err{IoError::from_errno(errno, "open a folder in " + what)};
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return Err{IoError::from_errno(errno, "remove a file in " + what)};
}

// Removes everything in the open directory; what cannot go stays, and the first failure is told.
IoStatus remove_children(int dir_fd, dev_t dev, int depth, const std::string& what) {
  const std::vector<std::string> names = QEL_TRY(names_in(dir_fd, what));
  IoStatus first;
  for (const std::string& name : names) {
    IoStatus removed = remove_entry(dir_fd, name, dev, depth, what);
    if (!removed && first) first = std::move(removed);
  }
  return first;
}

}  // namespace

Result<RunFolder, std::string> RunFolder::make(const fs::path& base, std::string_view prefix) {
  const std::string where = "\"" + base.string() + "\"";
  for (int attempt = 1;; ++attempt) {
    std::string path = (base / (std::string(prefix) + std::string(kSuffixChars, 'X'))).string();
    if (::mkdtemp(path.data()) == nullptr) {
      return Err{"cannot make a folder in " + where + ": " + std::strerror(errno)};
    }
    OwnedFd fd(::open(path.c_str(), kDirFlags));
    if (!fd && errno != ENOENT) {
      const int err = errno;
      ::rmdir(path.c_str());
      return Err{"cannot open the folder made in " + where + ": " + std::strerror(err)};
    }
    // Where the file system has no locks the folder is kept unlocked: no other run can lock it
    // either, so none takes it for abandoned.
    if (fd) {
      (void)lock_folder(fd.get());
      // Still in place once locked: no run took it for abandoned before the lock.
      if (still_named(AT_FDCWD, path.c_str(), fd.get())) return RunFolder(path, std::move(fd));
    }
    if (attempt == kMakeAttempts) {
      return Err{"cannot keep a folder in " + where + ": another run removed each one made"};
    }
  }
}

size_t reclaim_abandoned_folders(const fs::path& base, std::span<const std::string_view> prefixes) {
  OwnedFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return 0;
  auto names = names_in(base_fd.get(), base.string());
  if (!names) return 0;
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (!named_by(name, prefixes)) continue;
    OwnedFd fd(::openat(base_fd.get(), name.c_str(), kDirFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // Held: its run still lives. Taken: its run is gone, and since the name still leads to this
    // very folder, no run made it anew meanwhile.
    if (!try_lock_folder(fd.get()) || !still_named(base_fd.get(), name.c_str(), fd.get())) continue;
    const std::string what = (base / name).string();
    if (!remove_children(fd.get(), st.st_dev, 0, what)) continue;
    if (::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

IoStatus remove_tree(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  OwnedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    if (errno == ENOENT) return {};
    return Err{IoError::from_errno(errno, "open " + parent.string())};
  }
  struct stat st {};
  const std::string name = path.filename().string();
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Err{IoError::from_errno(errno, "stat " + path.string())};
  }
  return remove_entry(parent_fd.get(), name, st.st_dev, 0, path.string());
}

}  // namespace qel::scenarios
