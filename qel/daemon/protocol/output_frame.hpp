#pragma once
// The "output" frame of one chunk, encoded straight from the bytes: the hot path of a busy
// session builds one per chunk and shares it among all subscribers.

#include <cstdint>
#include <span>

#include "qel/daemon/protocol/conn_writer.hpp"

namespace qel::daemon {

// Byte for byte the frame of output_event_envelope(session_id, seq, bytes).
Frame output_frame(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes);

}  // namespace qel::daemon
