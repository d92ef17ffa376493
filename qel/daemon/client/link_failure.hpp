#pragma once
// Telling a brain's own broker link failing, which ends the loop that uses it, from the failure of
// one request, which ends only that request.
//
// The link has failed when its connection has ended, or when the broker no longer answers a
// request within the link's reply deadline. A time-out met by one request says by itself neither:
// the request may have waited on a peer, a git call or a slow listing. So on a time-out the broker
// is asked for its network status under the reply deadline; an answer clears the link, silence is
// the link's own time-out.

#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/daemon/client/brain_conn.hpp"

namespace qel::daemon {

// Ok when the broker answers a status request on `link` by the link's reply deadline (frames that
// arrive first are read and dropped: nothing waits for them any more). TimedOut when it does not;
// the link's own error when the link ends meanwhile. A link without a reply deadline never timed
// out by itself, so it counts as answering.
IoStatus broker_answers(BrainConn& link);

// The error that ends the link's loop, given an error that work on the link returned: `error`
// itself when the link has ended, the status request's error when a time-out turns out to be the
// broker's, and none when the link is sound and `error` belongs to the request alone.
std::optional<IoError> broker_link_failure(const IoError& error, BrainConn& link);

}  // namespace qel::daemon
