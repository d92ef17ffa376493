#include "qel/store/xfer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "qel/base/write_all.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/safe_file_id.hpp"

namespace qel::store {
namespace fs = std::filesystem;

std::string_view xfer_direction_name(XferDirection direction) {
  return direction == XferDirection::Send ? "send" : "recv";
}

fs::path xfer_progress_path(const fs::path& dir, std::string_view xfer_id,
                            XferDirection direction) {
  return dir /
         (safe_file_id(xfer_id) + "." + std::string(xfer_direction_name(direction)) + ".json");
}

IoStatus write_xfer_progress(const fs::path& dir, XferDirection direction,
                             const XferProgress& progress) {
  QEL_TRY(platform::create_private_dirs(dir));
  return write_atomic_unflushed(xfer_progress_path(dir, progress.xfer_id, direction),
                                json::to_text(progress));
}

namespace {

// Each writer's temporary differs from every other writer's of this process, and the pid keeps
// it apart from another process's: two streams of one transfer never write one file.
std::string temp_name_for(const std::string& name) {
  static std::atomic<uint64_t> writers{0};
  return name + "." + std::to_string(::getpid()) + "-" + std::to_string(writers++) + ".tmp";
}

}  // namespace

XferProgressFile::XferProgressFile(fs::path dir, XferDirection direction, std::string_view xfer_id)
    : dir_path_(std::move(dir)),
      name_(xfer_progress_path({}, xfer_id, direction).string()),
      temp_(temp_name_for(name_)) {}

XferProgressFile::~XferProgressFile() {
  // A write that failed between create and rename leaves its temporary; nothing else does.
  if (dir_) (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
}

IoStatus XferProgressFile::open_dir() {
  QEL_TRY(platform::create_private_dirs(dir_path_));
  const int fd = ::open(dir_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{IoError::from_errno(errno, "open directory " + dir_path_.string())};
  dir_ = platform::OwnedFd(fd);
  return {};
}

IoStatus XferProgressFile::write(const XferProgress& progress) {
  if (!dir_) QEL_TRY(open_dir());
  text_.clear();
  json::Writer w(text_, json::Style::Compact);
  json::Codec<XferProgress>::write(w, progress);
  // O_TRUNC without O_EXCL: a temporary left by a write that failed part way is reused. It is
  // this writer's own name, so nobody else holds it open.
  const int fd = ::openat(dir_.get(), temp_.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err{IoError::from_errno(errno, "create " + temp_)};
  platform::OwnedFd file(fd);
  if (::fchmod(fd, 0644) != 0) return Err{IoError::from_errno(errno, "chmod " + temp_)};
  QEL_TRY(write_all(fd, text_, "write " + temp_));
  file.reset();
  return put_in_place();
}

// The new record trades places with the old one, whose name is then removed, instead of being
// renamed over it: ext4 starts writing a file out at once when a rename replaces another (so
// that an unflushed replace survives a crash), a disk write per step that cost a millisecond
// each, more than the chunk the step recorded. Readers see the old whole record or the new one
// either way. The first record has nothing to trade places with; a file system that cannot
// exchange names gets the plain rename.
IoStatus XferProgressFile::put_in_place() {
  if (::renameat2(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlinkat(dir_.get(), temp_.c_str(), 0) != 0 && errno != ENOENT)
      return Err{IoError::from_errno(errno, "remove " + temp_)};
    return {};
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS)
    return Err{IoError::from_errno(errno, "exchange " + temp_ + " with " + name_)};
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0)
    return Err{IoError::from_errno(errno, "rename " + temp_ + " to " + name_)};
  return {};
}

}  // namespace qel::store
