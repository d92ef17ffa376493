#pragma once
// The serving side of branch sync, run for an inbound stream whose first record is a sync
// request. It answers with a deny record for the branches the asker may not see (or whose names
// or tips break the rules), then a git bundle of the visible branches that moved past the
// asker's tips, in chunks of at most 64 KiB read from the file, closed by a done record; or one
// done record of total 0 when nothing moved, or an err record when the bundle cannot be made.
//
// The bundle is written to scratch/"serve-<sync id>-<stream id>.bundle" (the sync id reduced to
// a safe file name): two serves of one sync id never share a file. It is removed when the serve
// ends, whatever ended it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/sync/sync_access.hpp"
#include "qel/daemon/sync/sync_outcome.hpp"
#include "qel/store/contextstore.hpp"

namespace qel::daemon {

// The denial text every deny record carries.
inline constexpr std::string_view kSyncDenyMessage = "refused: not synced/visible to this origin";

// The sync id as it may appear in a file name: ASCII letters, digits, '-' and '_' kept, every
// other character '_'.
std::string sanitize_sync_id(std::string_view sync_id);

// Subscribes `link` to the stream from `from_seq` (the dispatcher passes 0, so the request is
// read again here) and serves it. `origin` is the node id the peer's connection proved. Errors
// are the link's (subscribing, receiving, a send, the broker's "error" event), a scratch
// directory that cannot be made, and a bundle that cannot be read once made.
IoResult<SyncServeOutcome> serve_sync(BrainConn& link, uint64_t stream_id, std::string_view origin,
                                      uint64_t from_seq, const store::ContextStore& context,
                                      const SyncAccessView& view,
                                      const std::filesystem::path& scratch);
// The same on a stream already subscribed or deferred (the dispatcher hands its hosts one).
IoResult<SyncServeOutcome> serve_sync_on(InboundStream& stream, std::string_view origin,
                                         const store::ContextStore& context,
                                         const SyncAccessView& view,
                                         const std::filesystem::path& scratch);

}  // namespace qel::daemon
