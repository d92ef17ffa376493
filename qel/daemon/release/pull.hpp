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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/release/compat.hpp"
#include "qel/daemon/release/propagate_outcome.hpp"
#include "qel/daemon/release/relcache.hpp"
#include "qel/daemon/release/release_trust.hpp"

namespace qel::daemon {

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
