#pragma once
// The pulling side of release propagation, run by the pump's update step for one peer over the
// pump's broker link: ask, verify the offer, fetch the artifact into the scratch directory,
// verify it again with its digest and compatibility class, and stage it.
//
// Errors are what ends a pull without an outcome: the broker link's own failures as it reports
// them, and the peer's faults as errors of kind Other ("peer closed mid-pull (re-query to
// recover)", "peer sent Done before any Offer", "peer failed: ...", a peer that stalls) or
// InvalidData (bad chunks, a wrong total). A stalled peer is never an error of the timed-out
// kind, which a pump keeps for its own link.
//
// The artifact is received into a file of the scratch directory. Chunks must arrive in order,
// each starting where the last ended (which is how every sender cuts them); the SHA-256 digest
// is computed as the bytes are written, so the artifact is never read back or held whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/crypto.hpp"
#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/release/compat.hpp"
#include "qel/daemon/release/relcache.hpp"
#include "qel/daemon/release/release_trust.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::daemon {

// What one pull came to.
struct PullOutcome {
  struct Rejected {
    ReleaseError error;  // the offer or the received artifact failed a check
  };
  struct Staged {
    CompatCheck check;  // verified and staged
  };
  struct UpToDate {};  // the server had nothing to offer

  std::variant<Rejected, Staged, UpToDate> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // Rejected("error text"), Staged(CompatCheck { brain_ipc_version: 1, ... }), UpToDate.
  std::string debug_form() const;
};

// The file a pulled artifact is received into. A chunk that overlaps or leaves a gap, or a
// total that differs from what arrived, is refused. Unless the finished file has been taken
// away, it is removed when the intake goes.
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

// The version an offer must exceed: the larger of the release staged for the pinned channel
// and the version last applied, so that no peer can bring back an older release.
uint64_t release_floor_version(const ReleaseCache& cache, std::string_view pinned_channel);

// Opens a stream on the broker's connection `conn_id` (with `op_id` as its operation id) and
// pulls over it. `trust` is the caller's, built for this pull; its current version is raised to
// release_floor_version of the cache on the trust's channel when that is higher, so the query
// asks only for something newer and nothing older is ever staged. The artifact is received into
// scratch/"pull-{op_id}.artifact", which is gone when the call returns. Between two records the
// peer has the link's read timeout (its reply deadline); a Direct link waits without one.
IoResult<PullOutcome> pull_release(BrainConn& link, uint64_t conn_id, uint64_t op_id,
                                   const CompatLevels& levels, ReleaseTrust trust,
                                   const ReleaseCache& cache, const std::filesystem::path& scratch);

}  // namespace qel::daemon
