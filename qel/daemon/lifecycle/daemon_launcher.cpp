/*
 * Brings up the daemon on demand: it works out which daemon the caller wants, probes it, and if
 * nothing answers starts one through the service or a detached launch, then polls until it
 * answers. Effects on the system go through the functions and objects in DaemonLauncherDeps, which
 * system_deps binds to the real ones. A detached launch returns the target to poll, since a
 * de-elevated daemon answers elsewhere than the caller's own.
 */
#include "qel/daemon/lifecycle/daemon_launcher.hpp"

#include <thread>

#include "qel/daemon/lifecycle/launch_ladder.hpp"
#include "qel/platform/current_executable.hpp"
#include "qel/platform/unelevated.hpp"

namespace qel::daemon {

DaemonLauncher::DaemonLauncher(LaunchSettings settings, DaemonLauncherDeps deps)
    : settings_(std::move(settings)), deps_(std::move(deps)) {}

DaemonLauncher DaemonLauncher::for_this_process(LoggerPtr logger) {
  LaunchSettings settings = LaunchSettings::from_environment();
  // Must come before the next line, which moves `settings` away.
  DaemonLauncherDeps deps = system_deps(settings, std::move(logger), store::DataHome::of_process());
  return DaemonLauncher(std::move(settings), std::move(deps));
}

DaemonLauncherDeps DaemonLauncher::system_deps(const LaunchSettings& settings, LoggerPtr logger,
                                               store::DataHome home) {
  DaemonLauncherDeps deps;
  deps.logger = std::move(logger);
  deps.service = std::make_shared<SystemdServiceControl>();
  deps.methods = std::make_shared<SystemLaunchMethods>(
      SystemLaunchMethods::Config{.variables = settings.qel_variables});
  deps.probe = [](const SeedProbeTarget& target) { return daemon_is_up(target); };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.executable = platform::current_executable_path;
  deps.elevated = platform::process_is_elevated;
  // Captures copies, because the callback is called after this function's parameters are gone.
  deps.plan_deelevation = [settings, home] {
    return plan_deelevated_daemon(settings, home.root());
  };
  deps.deelevate = spawn_deelevated;
  deps.own_target = [home] { return SeedProbeTarget::of_home(home.root()); };
  return deps;
}

// A planning error is not reported here. It surfaces if a launch turns out to be needed, when
// launch_detached_daemon plans again.
SeedProbeTarget DaemonLauncher::wanted_target() {
  auto plan = deps_.plan_deelevation();
  if (plan.ok() && plan->has_value()) return (*plan)->probe;
  return deps_.own_target();
}

IoStatus DaemonLauncher::ensure_daemon_running() {
  const SeedProbeTarget wanted = wanted_target();
  if (deps_.probe(wanted)) return {};

  // The user's service runs the daemon of the default home as the user: it serves neither a
  // caller that names another home nor one that runs elevated.
  const bool service_fits = !settings_.has_qel_home() && !deps_.elevated();
  // Stays the wanted target when the service does the start; a detached launch replaces it with
  // its own.
  SeedProbeTarget started = wanted;
  if (service_fits && deps_.service->is_installed()) {
    auto start = deps_.service->start();
    // A service that fails to start is not final: the error is logged, and the caller sees an
    // error only if the detached launch or the wait fails too.
    if (!start.ok()) {
      deps_.logger->line("DAEMON_SERVICE_START_FALLBACK: " + start.error().message +
                         " — starting a manual daemon");
      started = QEL_TRY(launch_detached_daemon());
    }
  } else {
    started = QEL_TRY(launch_detached_daemon());
  }
  return wait_daemon_up(started);
}

// Probes before it sleeps, so a daemon that is already up costs no delay.
IoStatus DaemonLauncher::wait_daemon_up(const SeedProbeTarget& target) {
  for (auto slept = std::chrono::milliseconds::zero(); slept < kStartWindow;
       slept += kStartProbeInterval) {
    if (deps_.probe(target)) return {};
    deps_.sleep(kStartProbeInterval);
  }
  return Err{IoError::make(IoKind::TimedOut, "daemon did not come up within the start window")};
}

IoResult<SeedProbeTarget> DaemonLauncher::launch_detached_daemon() {
  const std::string program = QEL_TRY(deps_.executable());
  const LaunchCommand command = daemon_launch_command(program);

  auto plan = deps_.plan_deelevation();
  if (!plan.ok()) return Err{deelevate_fail(plan.error())};
  if (plan->has_value()) {
    auto pid = deps_.deelevate(command, **plan);
    if (!pid.ok()) return Err{deelevate_fail(pid.error())};
    return (*plan)->probe;
  }

  // Reached only with an empty plan, so being elevated here means that no unelevated user was
  // found. The launch then goes ahead with the caller's rights, and the log says so.
  if (deps_.elevated()) {
    deps_.logger->line(
        "ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated "
        "token");
  }
  QEL_TRY(launch_via_ladder(command, settings_, *deps_.methods, *deps_.logger));
  return deps_.own_target();
}

}  // namespace qel::daemon
