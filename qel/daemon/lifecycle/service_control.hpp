#pragma once
// The launch path's service controller. On Linux the daemon's at-logon start is a systemd
// user unit; the controller reports it, and where no user manager exists it refuses to start
// or stop with the fixed text, so the launch path falls back to its manual launch.

#include <optional>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/platform/service_control_systemd.hpp"

namespace qel::daemon {

inline constexpr const char* kNoControllableService =
    "no controllable service on Windows (the logon task is boot-only)";
inline constexpr const char* kLogonTaskRegistered =
    "at-logon task 'qel-core daemon' registered (auto-starts at logon)";

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual bool is_installed() = 0;
  virtual bool is_running() = 0;
  virtual IoStatus start() = 0;
  virtual IoStatus stop() = 0;
  virtual std::string kind() = 0;
  virtual std::optional<std::string> logon_task() = 0;
};

class SystemdServiceControl final : public ServiceControl {
 public:
  explicit SystemdServiceControl(platform::Systemctl systemctl = {})
      : systemctl_(std::move(systemctl)) {}
  // Installed: a user manager answers and the daemon's unit is enabled.
  bool is_installed() override;
  bool is_running() override;
  IoStatus start() override;
  IoStatus stop() override;
  // "systemd-user" when installed, else "manual".
  std::string kind() override;
  std::optional<std::string> logon_task() override;

 private:
  platform::Systemctl systemctl_;
};

}  // namespace qel::daemon
