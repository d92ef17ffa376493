/*
 * Drives the systemd user manager through systemctl and registers the daemon as a user unit.
 * Commands go through Systemctl::run, which reduces each to an exit code or nothing; queries
 * compare that with 0, while start, stop and enable turn a failure into an error text.
 * Registration writes the unit file, reloads the manager and then enables the unit, stopping at
 * the first failure it sees.
 */
#include "qel/platform/service_control_systemd.hpp"

#include <fstream>

#include "qel/platform/run_to_completion.hpp"

namespace qel::platform {
namespace {

IoStatus expect_success(const Systemctl& s, const std::string& verb, const std::string& unit) {
  auto code = s.run({verb, unit});
  if (code == 0) return {};
  std::string why = code ? "exit " + std::to_string(*code) : "could not run " + s.program;
  return Err{IoError::make(IoKind::Other, "systemctl --user " + verb + " " + unit + ": " + why)};
}

// systemd unescapes % and \ in ExecStart; paths here never need more than quoting.
std::string quoted(const std::string& s) {
  // For example, a"b%c becomes "a\"b%%c".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<int> Systemctl::run(const std::vector<std::string>& args) const {
  ProcessSpec spec;
  spec.argv = {program, "--user"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto done = run_to_completion(spec, std::nullopt, timeout);
  // Empty stands for a failed run, a time-out or an end without an exit code; it never compares
  // equal to 0.
  if (!done.ok() || done->timed_out || !done->status.code) return std::nullopt;
  return *done->status.code;
}

bool Systemctl::available() const {
  // Succeeds only when a user manager answers on its bus.
  return run({"show-environment"}) == 0;
}

// False can also mean that systemctl itself could not be run.
bool Systemctl::is_enabled(const std::string& unit) const {
  return run({"is-enabled", "--quiet", unit}) == 0;
}

bool Systemctl::is_active(const std::string& unit) const {
  return run({"is-active", "--quiet", unit}) == 0;
}

IoStatus Systemctl::start(const std::string& unit) const {
  return expect_success(*this, "start", unit);
}

IoStatus Systemctl::stop(const std::string& unit) const {
  return expect_success(*this, "stop", unit);
}

// With Type=forking, systemd takes the start as done once the launched process exits and leaves
// its child running.
std::string daemon_unit_text(const std::filesystem::path& executable) {
  return "[Unit]\nDescription=qel-core daemon\n\n[Service]\nType=forking\nExecStart=" +
         quoted(executable.string()) +
         " daemon run --detached\n\n[Install]\nWantedBy=default.target\n";
}

IoStatus register_logon_unit(const Systemctl& systemctl, const std::filesystem::path& unit_dir,
                             const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::create_directories(unit_dir, ec);
  if (ec)
    return Err{IoError::make(IoKind::Other, "create " + unit_dir.string() + ": " + ec.message())};
  auto file = unit_dir / kDaemonUnit;
  {
    // The inner block closes the stream, so the text is written out before the reload makes
    // systemd read it.
    std::ofstream out(file, std::ios::trunc);
    out << daemon_unit_text(executable);
    if (!out) return Err{IoError::make(IoKind::Other, "write " + file.string())};
  }
  if (systemctl.run({"daemon-reload"}) != 0)
    return Err{IoError::make(IoKind::Other, "systemctl --user daemon-reload failed")};
  return expect_success(systemctl, "enable", kDaemonUnit);
}

}  // namespace qel::platform
