#pragma once
// The Linux stand-in for the at-logon scheduled task: a systemd user unit for the daemon,
// queried and driven through `systemctl --user` (an argv vector, never a shell).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/io_error.hpp"

namespace qel::platform {

inline constexpr const char* kDaemonUnit = "qel-core-daemon.service";

struct Systemctl {
  // The program to run; a name without '/' is searched in PATH.
  std::string program = "systemctl";
  std::chrono::seconds timeout{10};

  // The exit code of `systemctl --user <args>`; none when it could not run or timed out.
  std::optional<int> run(const std::vector<std::string>& args) const;
  // Whether a user manager answers at all.
  bool available() const;
  bool is_enabled(const std::string& unit) const;
  bool is_active(const std::string& unit) const;
  IoStatus start(const std::string& unit) const;
  IoStatus stop(const std::string& unit) const;
};

// The unit that starts `daemon run --detached` of `executable` at logon, written into
// `unit_dir` (normally ~/.config/systemd/user), then enabled.
std::string daemon_unit_text(const std::filesystem::path& executable);
IoStatus register_logon_unit(const Systemctl& systemctl, const std::filesystem::path& unit_dir,
                             const std::filesystem::path& executable);

}  // namespace qel::platform
