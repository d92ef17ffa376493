#pragma once
// The file transfer host: a peer fetches a file from beneath this daemon's transfer root, or
// pushes one into it, over one stream.
//
//   fetch {path, xfer_id}        answered by chunk records of at most 64 KiB and done {total}
//   push {path, total, xfer_id}  then chunk records by offset, then done {total}: the ".part"
//                                file is committed and done {total} confirms it
//   err {xfer_id, message}       either side gives up
//
// Paths are resolved as root-relative components, at most kMaxTransferPathDepth of them, and
// opened beneath the root without following links; a file to send or a ".part" file that
// another directory entry also names (a hard link) is refused, so nothing outside the root is
// read or written through one. A push's total is bounded (net::kMaxTransferBytes), a chunk that
// reaches past the push's own total is refused, and the ".part" file grows only as bytes arrive
// (a chunk ahead of them waits, a short way at most), so a peer cannot make a sparse file of any
// size nor have one committed. Each direction keeps an XferProgress record per transfer id,
// rewritten after every chunk. The endpoint the dispatcher names serves only the hosts' gate:
// the file is chosen by path alone.

#include <filesystem>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/xfer/xfer_outcome.hpp"
#include "qel/platform/beneath.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

struct XferPlaces {
  std::filesystem::path root;          // the transfer root
  std::filesystem::path progress_dir;  // the progress records
  platform::BeneathResolve resolve = platform::BeneathResolve::Auto;
};

// Serves the stream for `asker`, as the access rule of `home` lets it in, until a fetch is sent, a
// push is committed, the peer gives up or the stream ends. Errors: the link, a read, write, flush
// or rename, a chunk whose base64 does not decode (InvalidData), or a commit that finds the file
// incomplete.
IoResult<XferOutcome> serve_xfer(InboundStream& stream, std::string_view endpoint,
                                 std::string_view asker, const store::DataHome& home,
                                 const XferPlaces& places, OwnNodeId self = std::nullopt);

// Sends err {xfer_id, message} with finish: Failed with the message, or the send's error.
IoResult<XferOutcome> send_xfer_error(InboundStream& stream, std::string_view xfer_id,
                                      std::string message);

// The dispatcher's handler of the transfer route: the first line's endpoint (a stream that
// names none is refused with "xfer refused: no endpoint named"), the dispatcher's data home's
// transfers directory and the progress records in "<scratch>/xfer-progress".
InboundHandler xfer_handler();

}  // namespace qel::daemon
