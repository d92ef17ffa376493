#pragma once
// The attach host: a peer watches or drives a live terminal session of this daemon. The peer
// sends one request {session_id, from_seq, intent} and the host subscribes to the session on
// the broker under the peer's node id, then relays until the session or the stream ends:
//
//   to the peer    output {seq, data_b64}, size {rows, cols}, exit {code}, displaced {by}
//   from the peer  input {data_b64, op_id} and resize {rows, cols}, only from a peer that asked
//                  to control or take the session (a viewer's are ignored); the broker lets
//                  only the controller resize
//
// Input that arrives before the broker has answered the subscription is queued and typed once
// control is granted, with acknowledgements asked. A peer's op ids reach the broker as they
// are, where they count within the session's own op-id scope. Taking control wakes a resting
// session; losing it while controlling (exit, the stream's end, a failure) lets it rest.
//
// A controller that skipped output frames subscribes again from the first one missed; when the
// session's ring no longer holds it, the peer gets the truncation notice as a last output and
// the attachment ends with ControllerIrrecoverablyBehind. A viewer the broker evicted for
// falling behind is subscribed again from the live edge, at most every 200 ms.
//
// Only the first request of a stream is taken, and only for the session the stream was routed
// for: the access rule was checked against that session's endpoint.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/daemon/attach/attach_outcome.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/inbound/stream_workers.hpp"
#include "qel/daemon/lifecycle/resting.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

struct AttachTarget {
  uint64_t session_id = 0;  // the session the dispatcher found for the stream's first line
  std::string endpoint;     // its endpoint label, which the access rule is asked about
};

struct AttachHostOptions {
  RestStates* rest = nullptr;     // Wake and Detach go here; none: no rest events
  CancelScope* cancel = nullptr;  // holds the host's send connection, so shutdown can end it
  // A monotonic clock in ms and a sleep, for spacing re-subscriptions after evictions.
  std::function<uint64_t()> steady_now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The most input bytes queued while the subscription is unanswered.
  size_t max_queued_input = 1u << 20;
  // This node's id for the access rule; none: the rule reads it from the data home.
  std::optional<std::string> self;
};

// Serves the stream `stream_id`, read from `from_seq` on `link`, for the peer `asker` as the
// access rule of `home` lets it in; answers go
// out on a connection of the host's own to `broker`. The outcome, or the error that ended the
// attachment: the link, a send, input that is no base64, the broker's error event, or
// ControllerIrrecoverablyBehind.
IoResult<AttachOutcome> serve_attach(BrainConn& link, const BrokerSocket& broker,
                                     uint64_t stream_id, const AttachTarget& target,
                                     std::string_view asker, const store::DataHome& home,
                                     uint64_t from_seq, const AttachHostOptions& options = {});

// The same for a stream already subscribed on its link, which reads may have taken bytes of (the
// dispatcher's, after its peek at the first line): the host starts with those and goes on on the
// same subscription. Subscribing the link again would number the stream afresh while chunks of
// the first subscription are still on their way, and the first of them would read as a gap.
IoResult<AttachOutcome> serve_attach(InboundStream& stream, const BrokerSocket& broker,
                                     const AttachTarget& target, std::string_view asker,
                                     const store::DataHome& home,
                                     const AttachHostOptions& options = {});

// The dispatcher's handler of the attach route: the session the first line names, when the
// broker lists it with an endpoint (otherwise the stream is refused with "attach refused:
// unlabeled/unknown session"), served from the dispatcher's own subscription with Wake and Detach
// going to `rest`.
InboundHandler attach_handler(std::shared_ptr<RestStates> rest);

}  // namespace qel::daemon
