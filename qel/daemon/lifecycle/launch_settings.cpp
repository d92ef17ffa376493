/*
 * Picks the QEL_ variables out of a process environment in one pass, keeping the whole list and
 * copying three of them into fields of their own.
 */
#include "qel/daemon/lifecycle/launch_settings.hpp"

#include <string_view>

namespace qel::daemon {

LaunchSettings LaunchSettings::from_environment() {
  return from(platform::read_process_settings());
}

LaunchSettings LaunchSettings::from(const platform::ProcessSettings& process) {
  LaunchSettings settings;
  for (const std::string& entry : process.environment) {
    std::string_view text(entry);
    // The first "=" splits the entry, so "QEL_A=x=y" gives the value "x=y".
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    std::string value(text.substr(eq + 1));
    if (name.rfind("QEL_", 0) != 0) continue;
    // If a name occurs twice, the later value wins in these fields, while the list below keeps
    // both pairs.
    if (name == "QEL_FORCE_LAUNCH_RUNG") settings.force_rung = value;
    if (name == "QEL_LAUNCH_RUNG_MARKER") settings.rung_marker = value;
    if (name == "QEL_HOME") settings.qel_home = value;
    settings.qel_variables.emplace_back(std::move(name), std::move(value));
  }
  return settings;
}

}  // namespace qel::daemon
