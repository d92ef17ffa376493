/*
 * Reads, writes and removes files below a worktree. Each call checks the relative path, splits it
 * into components and walks to the parent directory one descriptor at a time; the last component
 * is then opened or unlinked relative to that descriptor. A component replaced by a symbolic link
 * makes the open fail instead of leading elsewhere. Reading turns every failure into no value,
 * while writing and removing report errors.
 */
#include "qel/store/worktree_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "qel/base/write_all.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/store/git_names.hpp"

namespace qel::store {
namespace {

using platform::OwnedFd;

// Gives at least one part, so callers may use parts.back(): "a/b" gives "a" and "b". For the last
// part slash is npos, and the oversized length is cut by substr to what remains.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

IoError refused(std::string_view rel_path) {
  return IoError::make(IoKind::InvalidInput, "unsafe path in worktree: " + std::string(rel_path));
}

// Opens the directory that holds the last component, creating missing levels when asked.
IoResult<OwnedFd> open_parent(const std::filesystem::path& worktree,
                              const std::vector<std::string>& parts, bool create) {
  // O_NOFOLLOW is absent here, so the worktree path itself may be a link; the levels below it may
  // not.
  OwnedFd dir(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Err{IoError::from_errno(errno, "open " + worktree.string())};
  // The bound leaves out the last component: "a/b/c" opens a and then b, and a single name yields
  // the worktree's own descriptor.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    // EEXIST says only that the name is taken; if a file or a link holds it, the openat that
    // follows fails.
    if (create && ::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST)
      return Err{IoError::from_errno(errno, "create directory " + parts[i])};
    OwnedFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Err{IoError::from_errno(errno, "open directory " + parts[i])};
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::optional<std::string> read_worktree_file(const std::filesystem::path& worktree,
                                              std::string_view rel_path) {
  if (!is_safe_tree_path(rel_path)) return std::nullopt;
  const auto parts = split_path(rel_path);
  auto dir = open_parent(worktree, parts, false);
  if (!dir) return std::nullopt;
  OwnedFd fd(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The type is asked of the open descriptor, so it describes the very file being read even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      // Only end of file hands out the content; an error after some chunks discards them, so a
      // caller does not mistake a part for the whole.
      return out;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

IoStatus write_worktree_file(const std::filesystem::path& worktree, std::string_view rel_path,
                             std::string_view bytes) {
  if (!is_safe_tree_path(rel_path)) return Err{refused(rel_path)};
  const auto parts = split_path(rel_path);
  auto dir = QEL_TRY(open_parent(worktree, parts, true));
  // The mode applies only to a file created here, less the umask; an existing one keeps its
  // permissions.
  OwnedFd fd(::openat(dir.get(), parts.back().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Err{IoError::from_errno(errno, "open " + std::string(rel_path))};
  return write_all(fd.get(), bytes, "write " + std::string(rel_path));
}

IoStatus remove_worktree_file(const std::filesystem::path& worktree, std::string_view rel_path) {
  if (!is_safe_tree_path(rel_path)) return Err{refused(rel_path)};
  const auto parts = split_path(rel_path);
  auto dir = open_parent(worktree, parts, false);
  if (!dir) {
    // Without its parent directory the file cannot exist either, so this counts as removed.
    if (dir.error().kind == IoKind::NotFound) return {};
    return Err{std::move(dir).error()};
  }
  if (::unlinkat(dir->get(), parts.back().c_str(), 0) != 0 && errno != ENOENT)
    return Err{IoError::from_errno(errno, "remove " + std::string(rel_path))};
  return {};
}

}  // namespace qel::store
