#pragma once
// The methods behind the launch rungs (see launch_rung.hpp for what each is on Linux).

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/lifecycle/launch_rung.hpp"

namespace qel::daemon {

class LaunchMethods {
 public:
  virtual ~LaunchMethods() = default;
  // Starts the command by the rung's method; the process id, or 0 when the method cannot tell.
  virtual IoResult<uint32_t> launch(LaunchRung rung, const LaunchCommand& command) = 0;
};

class SystemLaunchMethods final : public LaunchMethods {
 public:
  struct Config {
    // The program that asks the user's service manager for a transient unit.
    std::string systemd_run = "systemd-run";
    std::chrono::seconds timeout{30};
    // Handed to the daemon by the service-manager methods, whose processes do not inherit ours
    // (the QEL_ variables of the caller).
    std::vector<std::pair<std::string, std::string>> variables;
  };

  explicit SystemLaunchMethods(Config config) : config_(std::move(config)) {}
  IoResult<uint32_t> launch(LaunchRung rung, const LaunchCommand& command) override;

 private:
  IoResult<uint32_t> via_service_manager(bool one_shot_timer, const LaunchCommand& command);

  Config config_;
};

// Double fork in a new session (breakaway) or in the caller's session (in-job); the program gets
// its own process group, no terminal, the caller's environment and directory.
IoResult<uint32_t> spawn_detached_in_new_session(const LaunchCommand& command);
IoResult<uint32_t> spawn_detached_in_caller_session(const LaunchCommand& command);

}  // namespace qel::daemon
