#pragma once
// The file a pulled bundle is received into. Chunks are placed by their offset, not by their
// arrival, straight into the file (the bundle is never held in memory), and the intake counts
// the distinct bytes they cover, so a done record is checked against what really arrived: a
// repeated chunk counts once and a hole is missing bytes. The file is removed when the intake
// goes, whatever ended the pull.

#include <cstdint>
#include <filesystem>
#include <map>

#include "qel/base/io_error.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::daemon {

class BundleIntake {
 public:
  // Creates (or truncates) the file, its directory with its parents first.
  static IoResult<BundleIntake> create(std::filesystem::path path);
  BundleIntake(BundleIntake&&) noexcept;
  BundleIntake& operator=(BundleIntake&&) = delete;
  BundleIntake(const BundleIntake&) = delete;
  ~BundleIntake();

  // Writes a chunk whose bounds were checked (net::place_chunk) at its offset.
  IoStatus write(const net::PlacedChunk& chunk);
  // Closes the file and checks that the chunks covered exactly [0, total) and nothing beyond:
  // UnexpectedEof "bundle incomplete: <bytes received> of <total> bytes" otherwise.
  IoStatus finish(uint64_t total);
  // Removes the file now (also done on destruction).
  void remove();

  // Distinct bytes the chunks covered so far.
  uint64_t received() const { return received_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  BundleIntake(std::filesystem::path path, platform::OwnedFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  void cover(uint64_t begin, uint64_t end);

  std::filesystem::path path_;
  platform::OwnedFd fd_;
  std::map<uint64_t, uint64_t> covered_;  // disjoint, non-touching [begin, end) by begin
  uint64_t received_ = 0;
  uint64_t end_ = 0;  // the furthest byte written
  bool present_ = true;
};

}  // namespace qel::daemon
