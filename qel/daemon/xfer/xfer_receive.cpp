/*
 * Receives a push into a .part file and renames it into place once its length is right.
 * begin_receive opens the file and counts the bytes already in it as arrived. check_chunk must
 * pass before receive_chunk, which writes the chunk or lets it wait. A write may start at or
 * before arrived but not past it, so the file grows without holes. commit_receive closes the
 * descriptor, so no chunk can be written after it.
 */
#include "qel/daemon/xfer/xfer_receive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qel/platform/lone_regular_file.hpp"
#include "qel/store/safe_file_id.hpp"

namespace qel::daemon {

// The peer chooses the id, so it goes through safe_file_id before it becomes part of a file name.
std::string part_file_name(std::string_view final_name, std::string_view xfer_id) {
  return std::string(final_name) + "." + store::safe_file_id(xfer_id) + ".part";
}

IoResult<ReceiveState> begin_receive(const platform::BeneathRoot& root, std::string xfer_id,
                                     std::string path, const TransferPath& resolved,
                                     uint64_t total) {
  ReceiveState state;
  state.dir = QEL_TRY(root.open_dir(resolved.dirs, true));
  state.final_name = resolved.leaf;
  state.part_name = part_file_name(resolved.leaf, xfer_id);
  // Non-blocking, so a FIFO planted there fails at once instead of waiting for a reader.
  state.part = QEL_TRY(
      platform::open_in_dir(state.dir.get(), state.part_name, O_WRONLY | O_CREAT | O_NONBLOCK));
  const struct stat st =
      QEL_TRY(platform::stat_lone_regular_file(state.part.get(), state.part_name));
  state.xfer_id = std::move(xfer_id);
  state.path = std::move(path);
  state.total = total;
  // The open does not truncate, so a repeated push resumes: with 100 bytes in the .part file, a
  // chunk at offset 100 is written at once.
  state.arrived = static_cast<uint64_t>(st.st_size);
  return state;
}

Status<std::string> check_chunk(const ReceiveState& state, uint64_t offset, uint64_t size) {
  auto inside = net::check_chunk_bounds(offset, size, state.total);
  if (!inside) return Err{inside.error() + " (the push's total)"};
  if (offset <= state.arrived) return {};
  return state.waiting.check(state.arrived, offset, size);
}

IoStatus receive_chunk(ReceiveState& state, net::PlacedChunk chunk) {
  if (chunk.offset > state.arrived) {
    state.waiting.hold(std::move(chunk));
    return {};
  }
  QEL_TRY(write_chunk_at(state, chunk.offset, chunk.bytes));
  // Each write may close the gap before the next waiting chunk, so arrived is read afresh on every
  // turn.
  while (auto next = state.waiting.take_reached(state.arrived)) {
    // Only what lies beyond the file: a chunk that waited never rewrites bytes already there.
    if (next->end() <= state.arrived) continue;
    // With 150 bytes arrived, a waiting chunk covering 100 to 200 loses its first 50 bytes and the
    // other 50 are written at 150.
    const auto beyond = std::span<const uint8_t>(next->bytes).subspan(state.arrived - next->offset);
    QEL_TRY(write_chunk_at(state, state.arrived, beyond));
  }
  return {};
}

IoStatus write_chunk_at(ReceiveState& state, uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset > state.arrived)
    return Err{IoError::make(IoKind::InvalidInput, "write " + state.part_name + " at " +
                                                       std::to_string(offset) + " past its " +
                                                       std::to_string(state.arrived) + " bytes")};
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(state.part.get(), bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno, "write " + state.part_name)};
    }
    written += static_cast<size_t>(n);
  }
  // Rewriting earlier bytes must not lower either mark: with 200 arrived, 50 bytes at offset 0
  // leave arrived at 200.
  state.done = std::max(state.done, offset + bytes.size());
  state.arrived = std::max(state.arrived, offset + bytes.size());
  return {};
}

IoStatus commit_receive(ReceiveState& state, uint64_t total) {
  // Flushed before the rename, so the final name is not given to data that still has to reach the
  // disk.
  if (::fdatasync(state.part.get()) != 0)
    return Err{IoError::from_errno(errno, "flush " + state.part_name)};
  struct stat st {};
  if (::fstat(state.part.get(), &st) != 0)
    return Err{IoError::from_errno(errno, "stat " + state.part_name)};
  state.part.reset();
  if (static_cast<uint64_t>(st.st_size) == total)
    return platform::rename_in_dir(state.dir.get(), state.part_name, state.final_name);
  // A push repeated after its commit finds a new, shorter .part file. If the final file already
  // has the announced length, that counts as success and the leftover is removed; only lengths are
  // compared, not contents.
  auto committed = platform::stat_in_dir(state.dir.get(), state.final_name);
  if (committed && S_ISREG(committed->st_mode) &&
      static_cast<uint64_t>(committed->st_size) == total) {
    (void)platform::unlink_in_dir(state.dir.get(), state.part_name);
    return {};
  }
  return Err{IoError::make(IoKind::Other, "incomplete transfer " + state.xfer_id +
                                              ": temp holds neither " + std::to_string(total) +
                                              " bytes nor a committed final")};
}

}  // namespace qel::daemon
