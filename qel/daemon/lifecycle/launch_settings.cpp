#include "qel/daemon/lifecycle/launch_settings.hpp"

#include <string_view>

extern char** environ;

namespace qel::daemon {

LaunchSettings LaunchSettings::from_environment() {
  LaunchSettings settings;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    std::string value(text.substr(eq + 1));
    if (name.rfind("QEL_", 0) != 0) continue;
    if (name == "QEL_FORCE_LAUNCH_RUNG") settings.force_rung = value;
    if (name == "QEL_LAUNCH_RUNG_MARKER") settings.rung_marker = value;
    if (name == "QEL_HOME") settings.qel_home = value;
    settings.qel_variables.emplace_back(std::move(name), std::move(value));
  }
  return settings;
}

}  // namespace qel::daemon
