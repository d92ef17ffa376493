/*
 * Stores the pieces of a file at their offsets, in whatever order they come, and proves at the end
 * that none is missing. Each write puts its bytes on disk, then cover folds their range into a
 * map, and finish compares the totals kept there with the expected length. The object owns the
 * file on disk until remove or the destructor deletes it.
 */
#include "qel/daemon/sync/bundle_intake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "qel/platform/private_dirs.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

IoResult<BundleIntake> BundleIntake::create(fs::path path) {
  QEL_TRY(platform::create_private_dirs(path.parent_path()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{IoError::from_errno(errno, "create " + path.string())};
  return BundleIntake(std::move(path), platform::OwnedFd(fd));
}

// Clearing present_ in the source keeps its destructor from deleting the file the new object now
// owns.
BundleIntake::BundleIntake(BundleIntake&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      covered_(std::move(other.covered_)),
      received_(other.received_),
      end_(other.end_),
      present_(std::exchange(other.present_, false)) {}

BundleIntake::~BundleIntake() {
  remove();
}

void BundleIntake::remove() {
  fd_.reset();
  if (!present_) return;
  present_ = false;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

IoStatus BundleIntake::write(const net::PlacedChunk& chunk) {
  if (!fd_) return Err{IoError::make(IoKind::BrokenPipe, "bundle file already closed")};
  size_t done = 0;
  while (done < chunk.bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), chunk.bytes.data() + done, chunk.bytes.size() - done,
                               static_cast<off_t>(chunk.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno, "write " + path_.string())};
    }
    done += static_cast<size_t>(n);
  }
  if (!chunk.bytes.empty()) cover(chunk.offset, chunk.end());
  return {};
}

void BundleIntake::cover(uint64_t begin, uint64_t end) {
  end_ = std::max(end_, end);
  // Merge with every range that overlaps or touches [begin, end).
  auto it = covered_.upper_bound(begin);
  // Stored ranges never touch, so only the one just before can reach begin. With [0,4) and [8,12)
  // held, cover(4, 8) steps back to [0,4), absorbs both while received_ drops from 8 to 0, then
  // stores [0,12) and received_ becomes 12.
  if (it != covered_.begin() && std::prev(it)->second >= begin) --it;
  while (it != covered_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    received_ -= it->second - it->first;
    it = covered_.erase(it);
  }
  covered_.emplace(begin, end);
  received_ += end - begin;
}

IoStatus BundleIntake::finish(uint64_t total) {
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    return Err{IoError::from_errno(errno, "close " + path_.string())};
  // Both tests are needed: [0,5) and [6,11) hold 10 distinct bytes, but against a total of 10 the
  // end of 11 gives away the hole.
  if (received_ != total || end_ != total)
    return Err{
        IoError::make(IoKind::UnexpectedEof, "bundle incomplete: " + std::to_string(received_) +
                                                 " of " + std::to_string(total) + " bytes")};
  return {};
}

}  // namespace qel::daemon
