/*
 * Answers for the daemon's systemd user unit and drives it. Nothing is cached: each query runs its
 * checks afresh, and start and stop return the fixed error before any systemctl start or stop when
 * is_installed says no.
 */
#include "qel/daemon/lifecycle/service_control.hpp"

namespace qel::daemon {
namespace {

IoError no_service() {
  return IoError::make(IoKind::Other, kNoControllableService);
}

}  // namespace

bool SystemdServiceControl::is_installed() {
  return systemctl_.available() && systemctl_.is_enabled(platform::kDaemonUnit);
}

bool SystemdServiceControl::is_running() {
  return is_installed() && systemctl_.is_active(platform::kDaemonUnit);
}

IoStatus SystemdServiceControl::start() {
  if (!is_installed()) return Err{no_service()};
  return systemctl_.start(platform::kDaemonUnit);
}

IoStatus SystemdServiceControl::stop() {
  if (!is_installed()) return Err{no_service()};
  return systemctl_.stop(platform::kDaemonUnit);
}

std::string SystemdServiceControl::kind() {
  return is_installed() ? "systemd-user" : "manual";
}

std::optional<std::string> SystemdServiceControl::logon_task() {
  // Only enablement is asked here, not whether a user manager answers.
  if (!systemctl_.is_enabled(platform::kDaemonUnit)) return std::nullopt;
  return std::string(kLogonTaskRegistered);
}

}  // namespace qel::daemon
