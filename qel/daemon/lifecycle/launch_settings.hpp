#pragma once
// The environment a daemon launch depends on, read once when the launcher is made.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/platform/process_settings.hpp"

namespace qel::daemon {

struct LaunchSettings {
  std::optional<std::string> force_rung;   // QEL_FORCE_LAUNCH_RUNG
  std::optional<std::string> rung_marker;  // QEL_LAUNCH_RUNG_MARKER: file that gets the winner
  std::optional<std::string> qel_home;     // QEL_HOME
  // Every QEL_ variable (the name starting with exactly "QEL_"), in the environment's order: the
  // methods that start the daemon in another environment hand them on.
  std::vector<std::pair<std::string, std::string>> qel_variables;

  static LaunchSettings from_environment();
  // The same over the environment `process` was read from.
  static LaunchSettings from(const platform::ProcessSettings& process);

  // QEL_HOME names a data home (set and not empty).
  bool has_qel_home() const { return qel_home && !qel_home->empty(); }
};

}  // namespace qel::daemon
