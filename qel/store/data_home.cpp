/*
 * Works out the daemon's data directory from environment variables and builds the paths of its
 * state files below it. A DataHome holds a resolver function; root() runs it at each call and the
 * other path methods build on root(), so no path is cached. A failed resolution ends the process
 * inside root() instead of reaching the caller. open_data_home is the step that also has the
 * directory checked, or made, before its path is returned.
 */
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

// The lookup holds the settings by value, so it does not refer to the caller's object after this
// returns.
EnvLookup settings_env(platform::ProcessSettings settings) {
  return [settings = std::move(settings)](const char* name) { return settings.variable(name); };
}

Result<fs::path, std::string> resolve_default_home_dir(const EnvLookup& env) {
  if (auto local = usable(env, "LOCALAPPDATA"); local && !local->empty()) {
    return fs::path(*local) / "qel-core";
  }
  // Only presence and valid UTF-8 count here: an empty USERPROFILE gives the relative path
  // AppData/Local/qel-core, and the XDG and HOME rules are not reached.
  if (auto profile = usable(env, "USERPROFILE")) {
    return fs::path(*profile) / "AppData" / "Local" / "qel-core";
  }
  // The usual case on Linux. A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  if (auto xdg = usable(env, "XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "qel-core";
  }
  auto home = usable(env, "HOME");
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share" / "qel-core";
  // Looked up again without the UTF-8 filter, because usable() gives none for an absent value and
  // for an invalid one, and the message has to tell them apart.
  auto raw = env("HOME");
  std::string cause = !raw           ? "HOME is not set"
                      : raw->empty() ? "HOME is empty"
                                     : "HOME is not valid Unicode";
  return Err{std::string(kHomeFailure) + ": " + cause + " (set QEL_HOME, XDG_DATA_HOME or HOME)"};
}

Result<fs::path, std::string> resolve_home_dir(const EnvLookup& env) {
  // QEL_HOME is the home itself, with nothing appended: /srv/q stays /srv/q, while
  // XDG_DATA_HOME=/srv/q, when it is the variable chosen, gives /srv/q/qel-core.
  if (auto qel_home = usable(env, "QEL_HOME"); qel_home && !qel_home->empty()) {
    return fs::path(*qel_home);
  }
  return resolve_default_home_dir(env);
}

DataHome DataHome::at(fs::path root) {
  return DataHome(std::make_shared<const Resolve>(
      [root = std::move(root)]() -> Result<fs::path, std::string> { return root; }));
}

// The lookup is kept and called at each resolution, so whatever it refers to must live as long as
// the last copy of this DataHome.
DataHome DataHome::from_env(EnvLookup env) {
  return DataHome(
      std::make_shared<const Resolve>([env = std::move(env)] { return resolve_home_dir(env); }));
}

DataHome DataHome::default_from_env(EnvLookup env) {
  return DataHome(std::make_shared<const Resolve>(
      [env = std::move(env)] { return resolve_default_home_dir(env); }));
}

DataHome DataHome::of_process() {
  // The environment is read afresh at each call, not once here.
  return DataHome(std::make_shared<const Resolve>([] { return resolve_home_dir(process_env()); }));
}

// Two calls can give different directories when the environment changes between them. Code that
// needs several paths under one and the same home should use a DataHome made with at().
fs::path DataHome::root() const {
  auto home = (*resolve_)();
  if (!home) stop(home.error());
  return std::move(home).value();
}

fs::path DataHome::identity_dir() const {
  return root() / "identity";
}
fs::path DataHome::trust_dir() const {
  return identity_dir() / "trust";
}
fs::path DataHome::owlery_dir() const {
  return root() / "owlery";
}
fs::path DataHome::tracked_dir() const {
  return root() / "tracked";
}
fs::path DataHome::adapters_dir() const {
  return root() / "adapters";
}
fs::path DataHome::transfers_dir() const {
  return root() / "transfers";
}
fs::path DataHome::epoch_path() const {
  return identity_dir() / "epoch";
}
fs::path DataHome::node_secret_path() const {
  return identity_dir() / "node.key";
}
fs::path DataHome::machine_id_path() const {
  return identity_dir() / "machine-id";
}
fs::path DataHome::notifs_db_path() const {
  return identity_dir() / "notifs.db";
}
fs::path DataHome::subnet_path() const {
  return identity_dir() / "subnet.json";
}
fs::path DataHome::roster_path() const {
  return identity_dir() / "roster.json";
}
fs::path DataHome::visibility_path() const {
  return identity_dir() / "visibility.json";
}
// Goes through trust_dir and identity_dir: the root /srv/q gives
// /srv/q/identity/trust/access.json.
fs::path DataHome::access_path() const {
  return trust_dir() / "access.json";
}
fs::path DataHome::grants_path() const {
  return trust_dir() / "grants.json";
}
fs::path DataHome::recent_outbound_path() const {
  return trust_dir() / "recent-outbound.json";
}

fs::path DataHome::attachment_path() const {
  return identity_dir() / "attachment.json";
}

fs::path DataHome::daemon_lock_path() const {
  return root() / ".daemon.lock";
}

IoResult<fs::path> open_data_home(const DataHome& home, const platform::FolderTrust& trust) {
  // Resolved once, so that the path checked and the path returned are the same even if the
  // environment changes meanwhile.
  fs::path root = home.root();
  if (auto trusted = platform::make_trusted_dirs(root, trust); !trusted) {
    // The kind is passed on unchanged, so callers can still tell failures apart by it.
    return Err{IoError::make(trusted.error().kind,
                             "data home " + root.string() + ": " + trusted.error().message)};
  }
  return root;
}

}  // namespace qel::store
