/*
 * Plans and carries out the start of a daemon under an unelevated user's identity. Planning turns
 * the identity into an account, an environment and the place where that daemon will answer;
 * spawning turns a command and such a plan into a process. The probe target is derived from the
 * same runtime directory and environment the child gets, so the launcher polls where the daemon
 * will listen.
 */
#include "qel/daemon/lifecycle/deelevate.hpp"

#include "qel/platform/local_socket_path.hpp"
#include "qel/platform/spawn_detached.hpp"
#include "qel/platform/unelevated.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

IoResult<DeelevatedDaemon> deelevated_daemon_for(const platform::UserIdentity& identity,
                                                 const LaunchSettings& settings) {
  auto account = platform::lookup_user(identity.uid);
  if (!account) {
    return Err{IoError::make(IoKind::NotFound,
                             "no user database entry for uid " + std::to_string(identity.uid))};
  }
  DeelevatedDaemon plan;
  plan.identity = identity;
  plan.account = *account;
  // Used for the environment and again for the probe's socket directory; both must get the same
  // value, or the probe would look in a different place from the daemon.
  const auto runtime_dir = platform::user_runtime_dir(identity.uid);
  plan.environment = platform::user_environment(*account, settings.qel_home, runtime_dir);

  // The daemon will resolve its home and socket directory from exactly this environment.
  const auto& env = plan.environment;
  // Stands in for the process environment when the home is resolved, so that the caller's own
  // variables, such as root's HOME, do not decide it. The first pair with the name wins.
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : env) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  auto home = store::resolve_home_dir(lookup);
  if (!home.ok()) return Err{IoError::make(IoKind::Other, home.error())};
  plan.probe.socket_dir = platform::local_socket_dir_for(runtime_dir, identity.uid);
  plan.probe.dir_owner = identity.uid;
  plan.probe.name = HomeSocketNames::for_home(*home).seed;
  return plan;
}

IoResult<std::optional<DeelevatedDaemon>> plan_deelevated_daemon(
    const LaunchSettings& settings, const std::filesystem::path& home) {
  // An unelevated caller leaves here, before any user is looked for. The empty plan is a success,
  // telling the launcher to use its ordinary launch.
  if (!platform::process_is_elevated()) return std::optional<DeelevatedDaemon>();
  auto identity = platform::unelevated_identity(home);
  if (!identity) return std::optional<DeelevatedDaemon>();
  DeelevatedDaemon plan = QEL_TRY(deelevated_daemon_for(*identity, settings));
  return std::optional<DeelevatedDaemon>(std::move(plan));
}

IoResult<uint32_t> spawn_deelevated(const LaunchCommand& command, const DeelevatedDaemon& plan) {
  platform::ProcessSpec spec;
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  // Without this the child could also inherit the caller's variables, and might resolve another
  // home than the one in the plan.
  spec.clear_env = true;
  for (const auto& [name, value] : plan.environment) spec.set_env(name, value);
  spec.run_as = plan.identity;
  // The caller's directory may be closed to the user; a daemon holds no directory anyway.
  spec.cwd = "/";
  // Its own session and group keep the daemon apart from the caller's terminal, so that closing
  // the terminal does not end it.
  platform::DetachOptions options;
  options.scope = platform::DetachScope::NewSession;
  options.own_group = true;
  return platform::spawn_detached(spec, options);
}

// Keeps the cause's text but not its kind: a NotFound from the account lookup comes out as Other.
IoError deelevate_fail(const IoError& cause) {
  return IoError::make(IoKind::Other, "DEELEVATE_FAIL: " + cause.message +
                                          " — refusing to start an ELEVATED daemon (it would "
                                          "deny unelevated clients); run qel from an unelevated "
                                          "shell");
}

}  // namespace qel::daemon
