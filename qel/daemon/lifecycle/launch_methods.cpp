/*
 * Turns a rung into a running daemon in one of two ways. The first two rungs run systemd-run to
 * its end and let the user's service manager start the program. The other two spawn the program
 * directly and differ only in the session it lands in. Either way the program and its arguments
 * stay separate strings, and a failure comes back as an error that the ladder walk can keep before
 * it tries the next rung.
 */
#include "qel/daemon/lifecycle/launch_methods.hpp"

#include "qel/base/text_trim.hpp"
#include "qel/platform/run_to_completion.hpp"
#include "qel/platform/spawn_detached.hpp"

namespace qel::daemon {
namespace {

platform::ProcessSpec spec_of(const LaunchCommand& command) {
  platform::ProcessSpec spec;
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  return spec;
}

IoResult<uint32_t> spawn_detached_as(const LaunchCommand& command, platform::DetachScope scope) {
  platform::DetachOptions options;
  options.scope = scope;
  // Set for both scopes, so even a daemon that stays in the caller's session is outside the
  // caller's process group and misses signals sent to that group.
  options.own_group = true;
  return platform::spawn_detached(spec_of(command), options);
}

}  // namespace

IoResult<uint32_t> spawn_detached_in_new_session(const LaunchCommand& command) {
  return spawn_detached_as(command, platform::DetachScope::NewSession);
}

IoResult<uint32_t> spawn_detached_in_caller_session(const LaunchCommand& command) {
  return spawn_detached_as(command, platform::DetachScope::CallerSession);
}

IoResult<uint32_t> SystemLaunchMethods::launch(LaunchRung rung, const LaunchCommand& command) {
  switch (rung) {
    case LaunchRung::Wmi:
      return via_service_manager(false, command);
    case LaunchRung::Schtasks:
      return via_service_manager(true, command);
    case LaunchRung::Breakaway:
      return spawn_detached_in_new_session(command);
    case LaunchRung::InJob:
      return spawn_detached_in_caller_session(command);
  }
  // Reached only by a value outside the enum, since each named rung returns above.
  return Err{IoError::make(IoKind::InvalidInput, "unknown launch rung")};
}

// Every value travels as its own argument; no command line is ever parsed by a shell.
IoResult<uint32_t> SystemLaunchMethods::via_service_manager(bool one_shot_timer,
                                                            const LaunchCommand& command) {
  const std::string what = one_shot_timer ? "one-shot timer launch" : "transient service launch";
  platform::ProcessSpec spec;
  // With --collect the manager unloads the transient unit even after it failed, so dead units do
  // not pile up.
  spec.argv = {config_.systemd_run, "--user", "--quiet", "--collect"};
  if (one_shot_timer) {
    // Fires once, at once: without a tight accuracy the manager may delay it by a minute.
    spec.argv.push_back("--on-active=1ms");
    spec.argv.push_back("--timer-property=AccuracySec=1ms");
  }
  for (const auto& [name, value] : config_.variables) {
    // Name and value form one argument, so spaces or further "=" signs in the value survive
    // unchanged.
    spec.argv.push_back("--setenv=" + name + "=" + value);
  }
  // Ends systemd-run's own options, so what follows is taken as the program and its arguments.
  spec.argv.push_back("--");
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());

  auto run = platform::run_to_completion(spec, std::nullopt, config_.timeout);
  if (!run.ok()) return Err{IoError::make(IoKind::Other, what + ": " + run.error().message)};
  if (run->timed_out) {
    return Err{IoError::make(IoKind::Other, what + ": " + config_.systemd_run + " did not finish")};
  }
  // This judges systemd-run's own exit, not the daemon's later health: success means the manager
  // accepted the request.
  if (!run->status.success()) {
    // Exit code 1 with "no bus" on standard error reads "transient service launch: systemd-run
    // exited Some(1): no bus"; a status without a code prints None.
    std::string code =
        run->status.code ? "Some(" + std::to_string(*run->status.code) + ")" : "None";
    return Err{
        IoError::make(IoKind::Other, what + ": " + config_.systemd_run + " exited " + code + ": " +
                                         std::string(trim_ascii_whitespace(run->stderr_bytes)))};
  }
  // The process run here was systemd-run, which has already ended, so its id would mislead; 0 says
  // the daemon's id is unknown.
  return uint32_t{0};
}

}  // namespace qel::daemon
