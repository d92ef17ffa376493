#pragma once
// Walking the launch ladder: the first rung whose method starts the daemon wins.

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/lifecycle/launch_methods.hpp"
#include "qel/daemon/lifecycle/launch_rung.hpp"
#include "qel/daemon/lifecycle/launch_settings.hpp"

namespace qel::daemon {

// Tries the rungs in order; each failure replaces the kept error, and the last one is returned
// when every rung fails. An empty ladder is the error "empty launch ladder".
IoResult<LaunchOutcome> run_launch_ladder(const LaunchLadder& ladder, const LaunchCommand& command,
                                          LaunchMethods& methods);

// The ladder of the settings' forced rung (or the default); on success logs
// "DAEMON_LAUNCH_VIA_{display}: pid {pid}", writes the display name to the marker file when one
// is set (no line end; a write failure is ignored) and, for IN_JOB, logs the DETACH_IN_JOB
// warning.
IoResult<LaunchOutcome> launch_via_ladder(const LaunchCommand& command,
                                          const LaunchSettings& settings, LaunchMethods& methods,
                                          Logger& logger);

}  // namespace qel::daemon
