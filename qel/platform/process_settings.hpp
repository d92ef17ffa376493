#pragma once
// Everything the program takes from its environment, read in one place. The program's edge
// reads it once and hands the values to the components that need them; a component given
// nothing falls back to a fresh read, so it behaves as it would have reading the variable itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

// What the data home is resolved from, in the order of resolution.
struct HomeVariables {
  std::optional<std::string> qel_home;       // QEL_HOME
  std::optional<std::string> local_appdata;  // LOCALAPPDATA
  std::optional<std::string> user_profile;   // USERPROFILE
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME
};

// Values are kept as the environment holds them (none when unset); each reader applies its own
// rule for what it finds unusable.
struct ProcessSettings {
  HomeVariables home_variables;
  std::optional<std::string> input_queue_depth;          // QEL_INPUT_QUEUE_DEPTH
  std::optional<std::string> inject_commit_deadline_ms;  // QEL_INJECT_COMMIT_DEADLINE_MS
  std::optional<std::string> ntp_server;                 // QEL_NTP_SERVER
  std::optional<std::string> registry_busy_timeout_ms;   // QEL_REGISTRY_BUSY_TIMEOUT_MS
  std::optional<std::string> xdg_runtime_dir;            // XDG_RUNTIME_DIR
  std::optional<std::string> computer_name;              // COMPUTERNAME
  std::optional<std::string> path;                       // PATH
  std::optional<std::string> sudo_uid;                   // SUDO_UID
  std::optional<std::string> sudo_gid;                   // SUDO_GID
  std::optional<std::string> pkexec_uid;                 // PKEXEC_UID
  std::optional<std::string> tmpdir;                     // TMPDIR
  // The whole environment as "NAME=value" entries in its own order: what children start from.
  std::vector<std::string> environment;

  // The value of `name` in `environment`; none when it is absent.
  std::optional<std::string> variable(std::string_view name) const;

  // The record for a given environment (entries without '=' are passed over).
  static ProcessSettings from_entries(std::vector<std::string> environment);
};

// The process environment as it is now. The only reader of the environment in library code.
ProcessSettings read_process_settings();

}  // namespace qel::platform
