#pragma once
// A TCP client connection made within a time limit.

#include <chrono>

#include "qel/base/io_error.hpp"
#include "qel/msg/agent_address.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::msg {

// A connected, non-blocking, close-on-exec socket; TimedOut when not established in time.
IoResult<platform::OwnedFd> tcp_connect(const AgentAddress& address,
                                        std::chrono::milliseconds timeout);

}  // namespace qel::msg
