#pragma once
// The threads that carry a subscriber's backlog and live events to its connection. Only they
// block on a connection, so a slow connection holds up nobody else.

#include <cstdint>
#include <memory>
#include <vector>

#include "qel/daemon/broker/broker_session.hpp"

namespace qel::daemon {

// Both run in `threads`; false when no thread could be started.

// Writes the size event, the backlog chunks, then live frames; ends at the first failed
// write or when the channel is closed and empty, announcing an eviction if there was one.
bool start_viewer_forwarder(ThreadGroup& threads, uint64_t session_id, ConnWriterRef writer,
                            Frame size_frame, std::vector<Chunk> backlog, Receiver<Frame> live,
                            std::shared_ptr<std::atomic<bool>> evicted);

// Writes the backlog chunks while its generation is current, then live items; advances the
// session's resume sequence over what it delivered without a gap.
bool start_controller_forwarder(ThreadGroup& threads, uint64_t session_id, ConnWriterRef writer,
                                std::vector<Chunk> backlog, Receiver<ControllerItem> live,
                                std::shared_ptr<SessionCounters> counters, uint64_t generation);

}  // namespace qel::daemon
