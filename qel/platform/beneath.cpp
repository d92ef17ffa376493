/*
 * Resolves names relative to an already open directory descriptor, so a lookup starts from that
 * directory and not from a path string. BeneathRoot::open settles once whether openat2 is usable;
 * open_dir then either resolves the joined path in one call or walks it through step_dir. The
 * functions ending in _in_dir act on one entry of a descriptor such as open_dir returns. Names
 * must pass is_plain_component before they reach the kernel, and failed system calls come back as
 * IoError values built from errno.
 */
#include "qel/platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "qel/platform/private_dirs.hpp"

namespace qel::platform {
namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr int kDirFlags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;

int sys_openat2(int dir_fd, const char* path, int flags, mode_t mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = kResolve;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
#else
  (void)dir_fd, (void)path, (void)flags, (void)mode;
  // Answers like a kernel without the call, so probe_openat2 returns false and the walk is used.
  errno = ENOSYS;
  return -1;
#endif
}

IoError bad_component(std::string_view name) {
  return IoError::make(IoKind::InvalidInput,
                       "not a plain path component: \"" + std::string(name) + "\"");
}

// Retries on EINTR; the descriptor or the errno's error with `what` as context.
template <class Call>
IoResult<OwnedFd> retry_open(Call call, std::string_view what) {
  for (;;) {
    const int fd = call();
    if (fd >= 0) return OwnedFd(fd);
    if (errno != EINTR) return Err{IoError::from_errno(errno, what)};
  }
}

// One directory below `parent`, made first when asked.
IoResult<OwnedFd> step_dir(int parent, const std::string& name, bool create, bool openat2) {
  // EEXIST only says that something has this name, perhaps a file or a link; the open below, with
  // O_DIRECTORY and links refused, decides whether it will do.
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return Err{IoError::from_errno(errno, "create directory " + name)};
  if (openat2)
    return retry_open([&] { return sys_openat2(parent, name.c_str(), kDirFlags, 0); }, name);
  return retry_open([&] { return ::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW); }, name);
}

// Whether openat2 with our resolve flags works here: old kernels lack it (ENOSYS), some
// sandboxes filter it (EPERM), and kernels before the resolve flags refuse them (EINVAL, E2BIG).
bool probe_openat2(int root_fd) {
  // Opening "." uses the same resolve flags as the real lookups, and a failure here selects the
  // walk instead of failing BeneathRoot::open.
  const int fd = sys_openat2(root_fd, ".", kDirFlags, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool is_plain_component(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would end at "/".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

IoResult<BeneathRoot> BeneathRoot::open(const std::filesystem::path& root, bool create,
                                        BeneathResolve resolve) {
  if (create) {
    QEL_TRY(create_private_dirs(root));
  }
  OwnedFd fd =
      QEL_TRY(retry_open([&] { return ::open(root.c_str(), kDirFlags); }, "open " + root.string()));
  const bool openat2 = resolve == BeneathResolve::Auto && probe_openat2(fd.get());
  return BeneathRoot(std::move(fd), openat2);
}

IoResult<OwnedFd> BeneathRoot::open_dir(std::span<const std::string> dirs, bool create) const {
  for (const std::string& name : dirs)
    if (!is_plain_component(name)) return Err{bad_component(name)};
  // Opens "." anew so that the caller owns a separate descriptor and closing it leaves fd_ open.
  if (dirs.empty()) return retry_open([&] { return ::openat(fd_.get(), ".", kDirFlags); }, ".");
  // openat2 makes no directories, so a call with create set takes the stepwise path below, where
  // mkdirat runs per level.
  if (openat2_ && !create) {
    // One call resolves the whole path, refusing links and escapes anywhere along it.
    std::string joined;
    for (const std::string& name : dirs) {
      if (!joined.empty()) joined += '/';
      joined += name;
    }
    return retry_open([&] { return sys_openat2(fd_.get(), joined.c_str(), kDirFlags, 0); }, joined);
  }
  // For dirs a, b, c this opens a from the root, b from a's descriptor and c from b's. If a step
  // fails, directories made by earlier steps stay in place.
  OwnedFd current = QEL_TRY(step_dir(fd_.get(), dirs.front(), create, openat2_));
  for (size_t i = 1; i < dirs.size(); ++i)
    current = QEL_TRY(step_dir(current.get(), dirs[i], create, openat2_));
  return current;
}

IoResult<OwnedFd> open_in_dir(int dir_fd, std::string_view name, int flags, mode_t mode) {
  if (!is_plain_component(name)) return Err{bad_component(name)};
  // A string_view need not end in NUL, which openat requires, hence the copy.
  const std::string leaf(name);
  // O_NOFOLLOW guards only the last component of a path, so it suffices here because the name was
  // checked to be a single one.
  return retry_open(
      [&] { return ::openat(dir_fd, leaf.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode); }, leaf);
}

IoResult<struct stat> stat_in_dir(int dir_fd, std::string_view name) {
  if (!is_plain_component(name)) return Err{bad_component(name)};
  struct stat st {};
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Err{IoError::from_errno(errno, "stat " + std::string(name))};
  return st;
}

IoStatus rename_in_dir(int dir_fd, std::string_view from, std::string_view to) {
  if (!is_plain_component(from)) return Err{bad_component(from)};
  if (!is_plain_component(to)) return Err{bad_component(to)};
  if (::renameat(dir_fd, std::string(from).c_str(), dir_fd, std::string(to).c_str()) != 0)
    return Err{
        IoError::from_errno(errno, "rename " + std::string(from) + " to " + std::string(to))};
  return {};
}

IoStatus unlink_in_dir(int dir_fd, std::string_view name) {
  if (!is_plain_component(name)) return Err{bad_component(name)};
  // Without AT_REMOVEDIR in the flags, unlinkat refuses a directory.
  if (::unlinkat(dir_fd, std::string(name).c_str(), 0) != 0)
    return Err{IoError::from_errno(errno, "remove " + std::string(name))};
  return {};
}

}  // namespace qel::platform
