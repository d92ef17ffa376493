/*
 * Receives an artifact into a file and yields its digest. Calls run as any number of append, then
 * finish, then taken once the file has been moved. Both append and finish open the file on demand,
 * and a successful open sets remove_, which makes the destructor unlink the path unless taken has
 * cleared it.
 */
#include "qel/daemon/release/artifact_intake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qel/base/hex.hpp"
#include "qel/base/write_all.hpp"

namespace qel::daemon {

ArtifactIntake::~ArtifactIntake() {
  fd_.reset();
  if (remove_) ::unlink(path_.c_str());
}

IoStatus ArtifactIntake::open() {
  fd_ = platform::OwnedFd(
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) return Err{IoError::from_errno(errno, "create " + path_.string())};
  remove_ = true;
  return {};
}

IoStatus ArtifactIntake::append(const net::PlacedChunk& chunk) {
  // With 100 bytes received, a chunk at offset 60 overlaps and one at 140 leaves a gap; only
  // offset 100 is written.
  if (chunk.offset != received_) {
    const char* what = chunk.offset < received_ ? "overlaps" : "leaves a gap after";
    return Err{IoError::make(IoKind::InvalidData,
                             "chunk at offset " + std::to_string(chunk.offset) + " " + what +
                                 " the " + std::to_string(received_) + " bytes received")};
  }
  if (!fd_) QEL_TRY(open());
  QEL_TRY(write_all(fd_.get(), chunk.bytes, "write " + path_.string()));
  digest_.update(chunk.bytes);
  received_ += chunk.bytes.size();
  return {};
}

IoResult<std::string> ArtifactIntake::finish(uint64_t total) {
  if (total != received_)
    return Err{IoError::make(IoKind::InvalidData,
                             "done total " + std::to_string(total) + " differs from the " +
                                 std::to_string(received_) + " bytes received")};
  if (!fd_) QEL_TRY(open());
  if (::fdatasync(fd_.get()) != 0)
    return Err{IoError::from_errno(errno, "flush " + path_.string())};
  // release gives up ownership first, so the destructor cannot close the descriptor a second time.
  if (::close(fd_.release()) != 0)
    return Err{IoError::from_errno(errno, "close " + path_.string())};
  return to_hex(digest_.finish());
}

}  // namespace qel::daemon
