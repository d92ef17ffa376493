#pragma once
// The release cache: one directory holding the release staged for installation (its signed
// record and artifact bytes), the version last applied and the outcome of the last update
// attempt. At most one release is staged; a new stage replaces it. The cache verifies nothing:
// callers verify before they stage.
//
//   release.json        the staged signed record {metadata_json, signature_hex}, pretty JSON
//   artifact.bin        the artifact of a staged single release
//   artifacts/<stem>.bin  one platform's artifact of a staged update set
//   applied.json        {"version": n}, written by whatever installs a release
//   last-outcome.json   {"outcome":"..."}, compact
//
// There is no lock. Every file is replaced atomically and an artifact is always written before
// the record that names it, so a reader sees whole files; between the two it may see the old
// record beside the new artifact.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/release/release_records.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::daemon {

// The platform name with every character other than ASCII letters, digits, "-", "." and "_"
// turned into "_".
std::string platform_file_stem(std::string_view platform);

struct StagedRelease {
  std::variant<SignedRelease, SignedUpdateSet> record;

  bool is_set() const { return std::holds_alternative<SignedUpdateSet>(record); }
  const std::string& metadata_json() const;
  const std::string& signature_hex() const;
};

// An artifact file opened for reading, with its size at the time it was opened. A stage that
// replaces the file meanwhile does not change what is read through it.
struct OpenArtifact {
  platform::OwnedFd fd;
  uint64_t size = 0;
};

class ReleaseCache {
 public:
  // No I/O; the directory need not exist.
  static ReleaseCache at(std::filesystem::path dir) { return ReleaseCache(std::move(dir)); }
  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the staged release by a single release; drops an earlier set's artifacts.
  IoStatus stage(const SignedRelease& release, std::span<const uint8_t> artifact) const;
  // Replaces the staged release by an update set; drops an earlier single artifact. Files of
  // platforms not in the map, left by an earlier set, stay.
  IoStatus stage_set(const SignedUpdateSet& set,
                     const std::map<std::string, std::vector<uint8_t>>& artifacts) const;
  // The same with the artifact in a complete file, which is moved into the cache.
  IoStatus stage_file(const SignedRelease& release,
                      const std::filesystem::path& artifact_file) const;
  IoStatus stage_set_file(const SignedUpdateSet& set, std::string_view platform,
                          const std::filesystem::path& artifact_file) const;

  // A set counts as staged when one of its platforms' files is present, a single release when
  // artifact.bin is; nothing is verified.
  std::optional<StagedRelease> staged() const;
  std::optional<uint64_t> staged_version() const;
  std::optional<std::string> staged_channel() const;
  // Only when not empty.
  std::optional<std::string> staged_product_version() const;

  // artifact.bin whole, whatever is staged.
  IoResult<std::vector<uint8_t>> read_artifact() const;
  // NotFound "no complete staged update" when nothing is staged; a set's file of `platform`, or
  // a single release's artifact.bin (the platform unused).
  IoResult<std::vector<uint8_t>> read_staged_artifact(std::string_view platform) const;
  // The same files, opened to be read piece by piece.
  IoResult<OpenArtifact> open_artifact() const;
  IoResult<OpenArtifact> open_staged_artifact(std::string_view platform) const;
  std::filesystem::path platform_artifact_path(std::string_view platform) const;

  IoStatus record_outcome(std::string_view outcome) const;
  std::optional<std::string> last_outcome() const;
  std::optional<uint64_t> applied_version() const;

 private:
  explicit ReleaseCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path release_path() const { return dir_ / "release.json"; }
  std::filesystem::path single_artifact_path() const { return dir_ / "artifact.bin"; }
  std::filesystem::path artifacts_dir() const { return dir_ / "artifacts"; }
  // The staged record's metadata as a generic value; none when nothing is staged or it is not
  // JSON.
  std::optional<json::Value> staged_metadata_value() const;
  template <class Record>
  IoStatus write_record(const Record& record) const;

  std::filesystem::path dir_;
};

}  // namespace qel::daemon
