/*
 * Starts the daemon by calling the launch methods rung by rung until one succeeds, then records
 * which rung won. The settings choose the ladder, the methods object does the starting, and the
 * winner goes to the log and, when asked for, to a marker file.
 */
#include "qel/daemon/lifecycle/launch_ladder.hpp"

#include <fstream>

namespace qel::daemon {

IoResult<LaunchOutcome> run_launch_ladder(const LaunchLadder& ladder, const LaunchCommand& command,
                                          LaunchMethods& methods) {
  IoError kept = IoError::make(IoKind::Other, "empty launch ladder");
  for (LaunchRung rung : ladder) {
    auto pid = methods.launch(rung, command);
    // Success is judged by ok(), not by the number: a service-manager launch succeeds with pid 0.
    if (pid.ok()) return LaunchOutcome{rung, *pid};
    kept = std::move(pid).error();
  }
  return Err{std::move(kept)};
}

IoResult<LaunchOutcome> launch_via_ladder(const LaunchCommand& command,
                                          const LaunchSettings& settings, LaunchMethods& methods,
                                          Logger& logger) {
  // A failed walk returns here, so the log gets no launch line and an existing marker file keeps
  // its old content.
  const LaunchOutcome outcome =
      QEL_TRY(run_launch_ladder(launch_ladder_for(settings.force_rung), command, methods));
  const std::string display(launch_rung_display_name(outcome.rung));
  logger.line("DAEMON_LAUNCH_VIA_" + display + ": pid " + std::to_string(outcome.pid));
  if (settings.rung_marker) {
    std::ofstream marker(*settings.rung_marker, std::ios::binary | std::ios::trunc);
    marker << display;
  }
  if (outcome.rung == LaunchRung::InJob) {
    logger.line(
        "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the "
        "launching terminal/tab closes)");
  }
  return outcome;
}

}  // namespace qel::daemon
