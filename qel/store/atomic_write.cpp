#include "qel/store/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/base/write_all.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/store/lock_wait.hpp"
#include "qel/store/rename_retry.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

constexpr int kLeastPasses = 4;

IoError sys_error(int err, const char* step, const fs::path& path) {
  return IoError::from_errno(err, std::string(step) + " " + path.string());
}

// Whether a temporary found in place may have been opened by someone the new content is not
// for: another owner, permission bits beyond the target's, or a second name.
bool may_be_open_elsewhere(const struct stat& held, mode_t mode) {
  return held.st_uid != ::geteuid() || held.st_nlink != 1 || (held.st_mode & 07777 & ~mode) != 0;
}

// Takes away what lies at the temporary's name that no writer can be using: anything but a
// regular file (a FIFO, a link, a socket, an empty directory). Writers serialise on the lock of
// a regular temporary only, and one that made it fresh here checks after locking that the name
// still leads to the file it holds, as every writer does.
IoStatus remove_leftover(const fs::path& tmp) {
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err{sys_error(errno, "stat", tmp)};
  }
  if (S_ISREG(st.st_mode)) return {};
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(tmp.c_str()) : ::unlink(tmp.c_str());
  if (rc != 0 && errno != ENOENT) return Err{sys_error(errno, "remove", tmp)};
  return {};
}

// Opens the temporary, takes its lock and gives it the target's mode, all before any byte is
// written. The temporary's name is ours: it is opened without following a link or waiting on a
// FIFO, and whatever is there that is no regular file is removed and the file made anew. A
// writer that waited on the lock may find that the file it holds has meanwhile been renamed
// over the target by the previous writer; it then starts over on a fresh temporary so that it
// never truncates the live target. A leftover temporary that someone else may hold open (see
// may_be_open_elsewhere) is removed under the lock and a fresh one made: changing its mode
// would not shut out a reader that opened it before. The lock, held for as long as a write
// takes, is waited on for `lock_wait` at the most, and so is the whole of this.
IoResult<platform::OwnedFd> open_locked_temp(const fs::path& tmp, mode_t mode,
                                             std::chrono::milliseconds lock_wait) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + lock_wait;
  auto left = [&] {
    return std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()),
        std::chrono::milliseconds(0));
  };
  // A few passes whatever the wait: replacing a leftover takes one more.
  for (int pass = 0;; ++pass) {
    if (pass >= kLeastPasses && steady_clock::now() >= deadline) {
      return Err{IoError::make(IoKind::TimedOut, tmp.string() + " kept changing under the writer")};
    }
    platform::OwnedFd fd(::open(
        tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // A link (ELOOP), a directory (EISDIR) or a socket (ENXIO) under the name.
      if (err != ELOOP && err != EISDIR && err != ENXIO) return Err{sys_error(err, "create", tmp)};
      QEL_TRY(remove_leftover(tmp));
      continue;
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return Err{sys_error(errno, "stat", tmp)};
    if (!S_ISREG(held.st_mode)) {
      fd.reset();
      QEL_TRY(remove_leftover(tmp));
      continue;
    }
    QEL_TRY(lock_within(fd.get(), tmp, left()));
    if (::lstat(tmp.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    if (may_be_open_elsewhere(held, mode)) {
      // Writers waiting on this file find the name moved on and start over too.
      if (::unlink(tmp.c_str()) != 0) return Err{sys_error(errno, "remove", tmp)};
      continue;
    }
    if (::fchmod(fd.get(), mode) != 0) return Err{sys_error(errno, "chmod", tmp)};
    return fd;
  }
}

IoStatus fill_temp(int fd, std::string_view bytes, const fs::path& tmp, bool flush) {
  if (::ftruncate(fd, 0) != 0) return Err{sys_error(errno, "truncate", tmp)};
  QEL_TRY(write_all(fd, bytes, "write " + tmp.string()));
  if (flush && ::fdatasync(fd) != 0) return Err{sys_error(errno, "flush", tmp)};
  return {};
}

IoStatus sync_directory(const fs::path& dir) {
  const fs::path name = dir.empty() ? fs::path(".") : dir;
  platform::OwnedFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Err{sys_error(errno, "open directory", name)};
  // Some file systems cannot flush a directory (EINVAL); the rename stands there anyway.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Err{sys_error(errno, "flush", name)};
  return {};
}

IoStatus rename_over(const fs::path& tmp, const fs::path& target) {
  const int err = rename_with_retry(
      [&] { return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno; },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  if (err == 0) return {};
  ::unlink(tmp.c_str());
  return Err{IoError::from_errno(err, "rename " + tmp.string() + " to " + target.string())};
}

IoStatus copy_into_temp(int from, int to, const fs::path& source, const fs::path& tmp) {
  if (::ftruncate(to, 0) != 0) return Err{sys_error(errno, "truncate", tmp)};
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{sys_error(errno, "read", source)};
    }
    if (n == 0) return {};
    QEL_TRY(write_all(to, std::string_view(buf.data(), static_cast<size_t>(n)),
                      "write " + tmp.string()));
  }
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  fs::path base = target;
  if (base.filename().empty() && base.has_relative_path()) base = base.parent_path();
  std::string name = base.filename().string();
  if (name.empty() || name == "." || name == ".." || !qel::is_valid_utf8(name)) name = "epoch";
  if (base.filename().empty()) return base / (name + ".tmp");
  return base.parent_path() / (name + ".tmp");
}

namespace {

IoResult<bool> replace_file(const fs::path& target, std::string_view bytes, mode_t mode,
                            const std::function<bool(const CurrentContent&)>& should_write,
                            FileReadBound current, bool flush,
                            std::chrono::milliseconds lock_wait) {
  const fs::path tmp = atomic_temp_path(target);
  auto fd = QEL_TRY(open_locked_temp(tmp, mode, lock_wait));
  if (should_write && !should_write(read_regular_file(target, current))) {
    ::unlink(tmp.c_str());  // still under the lock: no writer can be using it
    return false;
  }
  QEL_TRY(fill_temp(fd.get(), bytes, tmp, flush));
  QEL_TRY(rename_over(tmp, target));
  if (flush) QEL_TRY(sync_directory(target.parent_path()));
  return true;
}

}  // namespace

IoResult<bool> write_atomic_if(const fs::path& target, std::string_view bytes, mode_t mode,
                               FileReadBound current,
                               const std::function<bool(const CurrentContent&)>& should_write) {
  return replace_file(target, bytes, mode, should_write, current, true, kLockWait);
}

IoStatus move_into_place(const fs::path& source, const fs::path& target, mode_t mode) {
  platform::OwnedFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (from.get() < 0) return Err{sys_error(errno, "open", source)};
  if (::fchmod(from.get(), mode) != 0) return Err{sys_error(errno, "chmod", source)};
  if (::fdatasync(from.get()) != 0) return Err{sys_error(errno, "flush", source)};
  if (::rename(source.c_str(), target.c_str()) == 0) return sync_directory(target.parent_path());
  if (errno != EXDEV)
    return Err{IoError::from_errno(errno, "rename " + source.string() + " to " + target.string())};
  const fs::path tmp = atomic_temp_path(target);
  auto to = QEL_TRY(open_locked_temp(tmp, mode, kLockWait));
  auto copied = copy_into_temp(from.get(), to.get(), source, tmp);
  if (copied && ::fdatasync(to.get()) != 0) copied = Err{sys_error(errno, "flush", tmp)};
  if (!copied) {
    ::unlink(tmp.c_str());  // still under the lock: no writer can be using it
    return copied;
  }
  QEL_TRY(rename_over(tmp, target));
  QEL_TRY(sync_directory(target.parent_path()));
  ::unlink(source.c_str());
  return {};
}

IoStatus write_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                      std::chrono::milliseconds lock_wait) {
  QEL_TRY(replace_file(target, bytes, mode, nullptr, {}, true, lock_wait));
  return {};
}

IoStatus write_atomic_unflushed(const fs::path& target, std::string_view bytes, mode_t mode) {
  QEL_TRY(replace_file(target, bytes, mode, nullptr, {}, false, kLockWait));
  return {};
}

}  // namespace qel::store
