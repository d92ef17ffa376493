#pragma once
// Where the daemon keeps its state. Every store derives its paths from here; the home is
// resolved afresh at every call so that a changed environment (tests, two daemons side by side)
// takes effect at once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qel/base/result.hpp"
#include "qel/platform/process_settings.hpp"

namespace qel::store {

// Looks up one environment variable; none when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment as it is at the call.
EnvLookup process_env();
// The environment `settings` were read from.
EnvLookup settings_env(platform::ProcessSettings settings);

// Resolution order: QEL_HOME (non-empty), LOCALAPPDATA/qel-core (non-empty),
// USERPROFILE/AppData/Local/qel-core (even when empty), then the XDG location
// XDG_DATA_HOME/qel-core (absolute), else HOME/.local/share/qel-core. Values must be UTF-8.
// The error is the message the process stops with.
Result<std::filesystem::path, std::string> resolve_home_dir(const EnvLookup& env);
// The same without QEL_HOME.
Result<std::filesystem::path, std::string> resolve_default_home_dir(const EnvLookup& env);

// These stop the process with the resolution message when no home can be found.
std::filesystem::path home_dir();
std::filesystem::path default_home_dir();

std::filesystem::path identity_dir();
std::filesystem::path trust_dir();
std::filesystem::path owlery_dir();
std::filesystem::path tracked_dir();
std::filesystem::path adapters_dir();
std::filesystem::path transfers_dir();
std::filesystem::path epoch_path();
std::filesystem::path node_secret_path();
std::filesystem::path machine_id_path();
std::filesystem::path notifs_db_path();
std::filesystem::path subnet_path();
std::filesystem::path roster_path();
std::filesystem::path visibility_path();
std::filesystem::path access_path();
std::filesystem::path grants_path();
std::filesystem::path recent_outbound_path();

}  // namespace qel::store
