#pragma once
// Telling the pump's own broker link failing, which ends the pump, from the failure of the one
// peer being served, which ends only that peer's turn.
//
// The link has failed when its connection has ended, or when the broker no longer answers a
// request of the pump within the link's read deadline. A time-out met during a step says by
// itself neither: the step may have bounded a peer's silence or a git call, or the broker may
// have stopped answering one of the step's requests. So on a time-out the broker is asked for
// its network status under the link's read deadline; an answer clears the link, silence is the
// link's own time-out.

#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"

namespace qel::daemon {

// Ok when the broker answers a status request on `broker` by the link's read deadline (frames
// that arrive first are read and dropped: nothing waits for them any more). TimedOut when it
// does not; the link's own error when the link ends meanwhile.
IoStatus broker_answers(BrainConn& broker);

// The error that ends the pump, given an error that work on the pump's broker link returned:
// `error` itself when the link has ended, the status request's error when a time-out turns out
// to be the broker's, and none when the link is sound and `error` is one peer's failure.
std::optional<IoError> pump_link_failure(const IoError& error, BrainConn& broker);

}  // namespace qel::daemon
