#pragma once
// The pulling side of branch sync, run by the pump's sync step for one peer over the pump's
// broker link: ask for the branches with the tips held here, receive the bundle into the scratch
// directory, import it and merge each branch into the context store.
//
// Only the branches asked for are imported and merged, whatever else the server's done record
// names or its bundle holds. A name outside the context-branch rule is asked for without a tip
// and never looked up here (the server denies it).
//
// Errors end a pull without a report:
//  - the broker link's own failures as it reports them (opening, subscribing, sending, a lost
//    connection or a sequence gap), and the broker's "error" event as kind Other;
//  - a peer that stalls past the link's read timeout: kind Other, never TimedOut, which a pump
//    keeps for its own link;
//  - the peer's faults: "sync refused: <message>" (its err record, Other), "stream ended before
//    Done" (UnexpectedEof), chunks that are no base64 or reach past the 1 GiB bundle limit
//    (InvalidData), a done total over the limit (InvalidData) or other than the bytes received
//    ("bundle incomplete: <received> of <total> bytes", UnexpectedEof);
//  - git's and the file system's errors while receiving, importing and merging. Merges done
//    before a failing one stay in the context store.
// The bundle file, scratch/"recv-<sync id>.bundle", is gone when the call returns.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/sync/sync_outcome.hpp"
#include "qel/store/contextstore.hpp"

namespace qel::daemon {

// "pull-<op_id>": the sync id of the pull with that pump operation id.
std::string pull_sync_id(uint64_t op_id);

// Opens a stream on the broker's connection `conn_id` with `op_id` as its operation id and
// pulls `refs` over it. Between two data events of the stream the peer has the link's read
// timeout (its reply deadline); a link without one waits without limit.
IoResult<SyncPullReport> pull_sync(BrainConn& link, uint64_t conn_id,
                                   const std::vector<std::string>& refs, uint64_t op_id,
                                   const store::ContextStore& context,
                                   const std::filesystem::path& scratch);

}  // namespace qel::daemon
