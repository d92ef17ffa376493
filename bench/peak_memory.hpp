#pragma once
// The resident-memory high-water mark of this process, which holds both daemons of a benchmark,
// reset before a run so that each run's peak shows on its own: a transfer whose memory grows with
// the file stands out against one whose memory is bounded.

#include <fstream>
#include <string>

namespace qel::bench {

// Starts a fresh high-water mark at the present resident size. Linux takes "5" written to
// clear_refs as that request; where it is refused, the mark keeps counting from the start.
inline void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A figure of /proc/self/status in MiB ("VmHWM:", "VmRSS:"), 0 when the kernel does not say.
inline double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;  // kB
  return 0;
}

// The high-water mark in MiB.
inline double peak_memory_mib() {
  return status_mib("VmHWM:");
}

// The present resident size in MiB: what a run's peak grew from.
inline double resident_memory_mib() {
  return status_mib("VmRSS:");
}

}  // namespace qel::bench
