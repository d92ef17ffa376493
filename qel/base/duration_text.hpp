#pragma once
// A duration as the system's messages write one: the largest unit that keeps a whole part
// ("30s", "1.5s", "250ms", "1.5ms", "12µs", "7ns"), the fraction without trailing zeros.

#include <chrono>
#include <string>

namespace qel {

// Negative durations are written as zero ("0ns").
std::string format_duration(std::chrono::nanoseconds d);

// The whole seconds alone, rounded down ("60" for 60.9 s), for texts that say "{}s".
std::string whole_seconds(std::chrono::nanoseconds d);

}  // namespace qel
