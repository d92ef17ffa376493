#pragma once
// The file a pulled artifact is received into. Chunks must arrive in order, each starting where
// the last ended (which is how every sender cuts them); the SHA-256 digest is computed as the
// bytes are written, so the artifact is never read back or held whole. A chunk that overlaps
// or leaves a gap, or a total that differs from what arrived, is refused. Unless the finished
// file has been taken away, it is removed when the intake goes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "qel/base/crypto.hpp"
#include "qel/base/io_error.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::daemon {

class ArtifactIntake {
 public:
  // Nothing is created until the first chunk.
  explicit ArtifactIntake(std::filesystem::path path) : path_(std::move(path)) {}
  ~ArtifactIntake();
  ArtifactIntake(const ArtifactIntake&) = delete;
  ArtifactIntake& operator=(const ArtifactIntake&) = delete;

  // Writes a chunk whose bounds were checked (net::place_chunk). InvalidData when it does not
  // start at received().
  IoStatus append(const net::PlacedChunk& chunk);
  // Closes the file (created empty when no chunk came) with its data flushed and returns the
  // lower-case hex digest. InvalidData when `total` differs from received().
  IoResult<std::string> finish(uint64_t total);
  // The finished file has been moved elsewhere: nothing is left to remove.
  void taken() { remove_ = false; }

  uint64_t received() const { return received_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  IoStatus open();

  std::filesystem::path path_;
  platform::OwnedFd fd_;
  Sha256Stream digest_;
  uint64_t received_ = 0;
  bool remove_ = false;  // set once the file exists
};

}  // namespace qel::daemon
