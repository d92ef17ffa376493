#pragma once
// The arguments the launch gives the daemon it starts: `daemon run --detached`. This executable
// is the scenario driver; the daemon's own entry is not part of it, so its main refuses them
// with a clear message and a non-zero status instead of running scenarios in a detached child.

#include <span>
#include <string>
#include <string_view>

namespace qel::daemon {

inline constexpr std::string_view kDetachedEntryRefused =
    "daemon run --detached: this executable is the scenario driver; the daemon's own entry is "
    "not part of it, so no detached daemon is started";
inline constexpr int kDetachedEntryRefusedStatus = 2;

// Whether the arguments after the program name begin with `daemon`, `run`, `--detached`.
bool is_detached_daemon_entry(std::span<const std::string_view> args);
// The same for main's argv.
bool is_detached_daemon_entry(int argc, const char* const* argv);

}  // namespace qel::daemon
