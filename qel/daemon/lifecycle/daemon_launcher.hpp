#pragma once
// Making sure the daemon of this data home runs: probe it, and when it does not answer start
// one that outlives the caller (through the user's service when one is installed, de-elevated
// when the caller runs elevated, else through the launch ladder), then wait until it answers.
//
// Status lines go through the logger: "DAEMON_SERVICE_START_FALLBACK: …", "ELEVATED_DAEMON: …",
// "DAEMON_LAUNCH_VIA_…", "DETACH_IN_JOB: …".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/lifecycle/deelevate.hpp"
#include "qel/daemon/lifecycle/launch_methods.hpp"
#include "qel/daemon/lifecycle/launch_settings.hpp"
#include "qel/daemon/lifecycle/seedmap.hpp"
#include "qel/daemon/lifecycle/service_control.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

// The start window: probes 25 ms apart, counted in sleeps only, 200 of them in all.
inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::chrono::milliseconds kStartProbeInterval{25};

// What the launcher acts through; for_this_process fills every field with the real thing.
struct DaemonLauncherDeps {
  LoggerPtr logger;
  std::shared_ptr<ServiceControl> service;
  std::shared_ptr<LaunchMethods> methods;
  std::function<bool(const SeedProbeTarget&)> probe;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<IoResult<std::string>()> executable;
  std::function<bool()> elevated;
  std::function<IoResult<std::optional<DeelevatedDaemon>>()> plan_deelevation;
  std::function<IoResult<uint32_t>(const LaunchCommand&, const DeelevatedDaemon&)> deelevate;
  // Where this process's own daemon answers.
  std::function<SeedProbeTarget()> own_target;
};

class DaemonLauncher {
 public:
  DaemonLauncher(LaunchSettings settings, DaemonLauncherDeps deps);

  // Settings from the environment now, and system_deps.
  static DaemonLauncher for_this_process(LoggerPtr logger);
  // The systemd user service, the system launch methods, the real probe, sleep, executable and
  // de-elevation, for the daemon of `home`.
  static DaemonLauncherDeps system_deps(const LaunchSettings& settings, LoggerPtr logger,
                                        store::DataHome home);

  // Success when the daemon answers, already or after a launch; else the launch's error or
  // "daemon did not come up within the start window" (TimedOut).
  IoStatus ensure_daemon_running();

  // Probes until the target answers; TimedOut "daemon did not come up within the start window"
  // after 200 failed probes.
  IoStatus wait_daemon_up(const SeedProbeTarget& target);

  // Starts the daemon (de-elevated when the caller is elevated and a user is found, else through
  // the ladder); where the started daemon will answer. A de-elevation that fails is never
  // replaced by an elevated launch: its error carries the DEELEVATE_FAIL text.
  IoResult<SeedProbeTarget> launch_detached_daemon();

 private:
  // The daemon this caller wants: the user's when de-elevating, else its own.
  SeedProbeTarget wanted_target();

  LaunchSettings settings_;
  DaemonLauncherDeps deps_;
};

}  // namespace qel::daemon
