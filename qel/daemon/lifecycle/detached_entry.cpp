/*
 * Recognises a detached daemon start by an exact match of the first three arguments; further ones
 * are ignored.
 */
#include "qel/daemon/lifecycle/detached_entry.hpp"

#include <vector>

namespace qel::daemon {

bool is_detached_daemon_entry(std::span<const std::string_view> args) {
  return args.size() >= 3 && args[0] == "daemon" && args[1] == "run" && args[2] == "--detached";
}

bool is_detached_daemon_entry(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return is_detached_daemon_entry(args);
}

}  // namespace qel::daemon
