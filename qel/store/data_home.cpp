#include "qel/store/data_home.hpp"

#include <cstdio>

#include "qel/base/fatal.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/process_settings.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHomeFailure = "LOCALAPPDATA or USERPROFILE must be set on Windows";

// A variable that is present and valid UTF-8; an invalid value counts as unusable.
std::optional<std::string> usable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !qel::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

[[noreturn]] void stop(const std::string& message) {
  fatal(message);
}

}  // namespace

EnvLookup process_env() {
  return settings_env(platform::read_process_settings());
}

EnvLookup settings_env(platform::ProcessSettings settings) {
  return [settings = std::move(settings)](const char* name) { return settings.variable(name); };
}

Result<fs::path, std::string> resolve_default_home_dir(const EnvLookup& env) {
  if (auto local = usable(env, "LOCALAPPDATA"); local && !local->empty()) {
    return fs::path(*local) / "qel-core";
  }
  if (auto profile = usable(env, "USERPROFILE")) {
    return fs::path(*profile) / "AppData" / "Local" / "qel-core";
  }
  // The usual case on Linux. A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  if (auto xdg = usable(env, "XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "qel-core";
  }
  auto home = usable(env, "HOME");
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share" / "qel-core";
  auto raw = env("HOME");
  std::string cause = !raw           ? "HOME is not set"
                      : raw->empty() ? "HOME is empty"
                                     : "HOME is not valid Unicode";
  return Err{std::string(kHomeFailure) + ": " + cause + " (set QEL_HOME, XDG_DATA_HOME or HOME)"};
}

Result<fs::path, std::string> resolve_home_dir(const EnvLookup& env) {
  if (auto qel_home = usable(env, "QEL_HOME"); qel_home && !qel_home->empty()) {
    return fs::path(*qel_home);
  }
  return resolve_default_home_dir(env);
}

fs::path home_dir() {
  auto home = resolve_home_dir(process_env());
  if (!home) stop(home.error());
  return std::move(home).value();
}

fs::path default_home_dir() {
  auto home = resolve_default_home_dir(process_env());
  if (!home) stop(home.error());
  return std::move(home).value();
}

fs::path identity_dir() {
  return home_dir() / "identity";
}
fs::path trust_dir() {
  return identity_dir() / "trust";
}
fs::path owlery_dir() {
  return home_dir() / "owlery";
}
fs::path tracked_dir() {
  return home_dir() / "tracked";
}
fs::path adapters_dir() {
  return home_dir() / "adapters";
}
fs::path transfers_dir() {
  return home_dir() / "transfers";
}
fs::path epoch_path() {
  return identity_dir() / "epoch";
}
fs::path node_secret_path() {
  return identity_dir() / "node.key";
}
fs::path machine_id_path() {
  return identity_dir() / "machine-id";
}
fs::path notifs_db_path() {
  return identity_dir() / "notifs.db";
}
fs::path subnet_path() {
  return identity_dir() / "subnet.json";
}
fs::path roster_path() {
  return identity_dir() / "roster.json";
}
fs::path visibility_path() {
  return identity_dir() / "visibility.json";
}
fs::path access_path() {
  return trust_dir() / "access.json";
}
fs::path grants_path() {
  return trust_dir() / "grants.json";
}
fs::path recent_outbound_path() {
  return trust_dir() / "recent-outbound.json";
}

}  // namespace qel::store
