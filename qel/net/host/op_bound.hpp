#pragma once
// The time bound on network operations that wait on a peer, and the error an expired one
// gives: an ordinary per-peer failure of kind Other, never "timed out".

#include <chrono>
#include <string>

#include "qel/base/io_error.hpp"

namespace qel::net {

// 10000 ms -> "10s", 1500 ms -> "1.5s", 500 ms -> "500ms".
std::string format_bound(std::chrono::milliseconds bound);
IoError bound_exceeded(std::chrono::milliseconds bound);

}  // namespace qel::net
