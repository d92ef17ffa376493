/*
 * Takes a snapshot of the process environment and picks the known variables out of it. The raw
 * entries are copied first, those without '=' are dropped, and each field is then looked up by
 * name in the list that was kept.
 */
#include "qel/platform/process_settings.hpp"

extern char** environ;

namespace qel::platform {

std::optional<std::string> ProcessSettings::variable(std::string_view name) const {
  for (const auto& entry : environment) {
    const std::string_view text(entry);
    const size_t eq = text.find('=');
    // The first '=' ends the name: "A=b=c" gives "b=c" for A, and "A=" gives an empty string
    // rather than none. Of duplicate names the first entry wins.
    if (eq != std::string_view::npos && text.substr(0, eq) == name) {
      return std::string(text.substr(eq + 1));
    }
  }
  return std::nullopt;
}

ProcessSettings ProcessSettings::from_entries(std::vector<std::string> environment) {
  ProcessSettings s;
  std::erase_if(environment,
                [](const std::string& entry) { return entry.find('=') == std::string::npos; });
  // Must come before the lookups below, which search s.environment and would otherwise find
  // nothing.
  s.environment = std::move(environment);
  s.home_variables.qel_home = s.variable("QEL_HOME");
  s.home_variables.local_appdata = s.variable("LOCALAPPDATA");
  s.home_variables.user_profile = s.variable("USERPROFILE");
  s.home_variables.xdg_data_home = s.variable("XDG_DATA_HOME");
  s.home_variables.home = s.variable("HOME");
  s.input_queue_depth = s.variable("QEL_INPUT_QUEUE_DEPTH");
  s.inject_commit_deadline_ms = s.variable("QEL_INJECT_COMMIT_DEADLINE_MS");
  s.ntp_server = s.variable("QEL_NTP_SERVER");
  s.registry_busy_timeout_ms = s.variable("QEL_REGISTRY_BUSY_TIMEOUT_MS");
  s.xdg_runtime_dir = s.variable("XDG_RUNTIME_DIR");
  s.computer_name = s.variable("COMPUTERNAME");
  s.path = s.variable("PATH");
  s.sudo_uid = s.variable("SUDO_UID");
  s.sudo_gid = s.variable("SUDO_GID");
  s.pkexec_uid = s.variable("PKEXEC_UID");
  s.tmpdir = s.variable("TMPDIR");
  return s;
}

ProcessSettings read_process_settings() {
  std::vector<std::string> entries;
  // The array ends with a null pointer, and environ itself can be null, for instance after
  // clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return ProcessSettings::from_entries(std::move(entries));
}

}  // namespace qel::platform
