#pragma once
// The local message frame written to an agent over TCP (all integers u32 big-endian):
//   body length N | header length H | header (sender id) | payload (message body)
// with N = 4 + H + payload length. Nothing is read back.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"

namespace qel::msg {

// The frame body (everything after N). InvalidInput when N would not fit in u32: a length
// field that wrapped would make the agent read a different frame than the one sent.
IoResult<std::vector<uint8_t>> encode_msg_frame(std::string_view header, std::string_view payload);

// Writes one whole frame to a stream socket, giving up (TimedOut) when the peer has not taken
// it within `timeout`. The descriptor may be blocking or not.
IoStatus write_msg_frame(int fd, std::string_view header, std::string_view payload,
                         std::chrono::milliseconds timeout);

}  // namespace qel::msg
