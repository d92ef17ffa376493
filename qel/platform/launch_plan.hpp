#pragma once
// The shared machinery of child_process and spawn_detached: everything a child needs is worked
// out before fork, so that between fork and exec the child makes nothing but system calls (a
// forked copy of a threaded process may find any lock held by a thread that no longer exists).

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/platform/process_spec.hpp"

namespace qel::platform {

// The descriptors for the child's standard streams and, for pipes, the caller's other ends.
// Every descriptor here is close-on-exec and numbered 3 or above, so placing them on 0, 1 and 2
// in the child can never overwrite one that is still to be placed.
struct StdioSetup {
  std::array<OwnedFd, 3> child_ends;   // invalid: the child inherits that stream
  std::array<OwnedFd, 3> parent_ends;  // valid for pipes only
};
IoResult<StdioSetup> make_stdio(const ProcessSpec& spec);

struct LaunchPlan {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;  // points into argv_text, null-terminated
  std::vector<std::string> env_text;
  std::vector<char*> envp;  // points into env_text, null-terminated
  // Full paths to try in order: argv[0] itself, or argv[0] in each PATH directory.
  std::vector<std::string> exec_paths;
  std::optional<std::string> cwd;
  std::optional<UserIdentity> run_as;
  bool own_process_group = true;
  // The child starts a session of its own (and leads its group) instead.
  bool new_session = false;

  LaunchPlan() = default;
  LaunchPlan(const LaunchPlan&) = delete;  // argv/envp point into this object's own strings
  LaunchPlan(LaunchPlan&&) = default;
};
IoResult<LaunchPlan> make_launch_plan(const ProcessSpec& spec);

// What a child reports on the exec-status pipe. Nothing at all (end-of-file once exec closes the
// close-on-exec pipe) means the program runs.
enum class LaunchStage : int32_t {
  Pid = 1,
  Fork,
  SignalSetup,
  ProcessGroup,
  Stdio,
  DropUser,
  Chdir,
  Exec
};
struct LaunchReport {
  LaunchStage stage;
  int32_t value;  // the pid for Pid, errno otherwise
};

// The child's side, after fork: sets up and execs, or writes a LaunchReport to `status_fd` and
// exits with 127. Only async-signal-safe calls.
[[noreturn]] void exec_child(const LaunchPlan& plan, const std::array<OwnedFd, 3>& stdio,
                             int status_fd) noexcept;

// Writes one report, retrying on EINTR; async-signal-safe.
void write_launch_report(int status_fd, LaunchStage stage, int32_t value) noexcept;

// Reads every report until end-of-file. Fails on a read error other than EINTR.
IoResult<std::vector<LaunchReport>> read_launch_reports(int status_fd);

// The I/O error of a failed stage, e.g. "spawn git: exec: No such file or directory".
IoError launch_error(const LaunchPlan& plan, const LaunchReport& report);

// A close-on-exec pipe whose ends are numbered 3 or above: [0] reads, [1] writes.
IoResult<std::array<OwnedFd, 2>> make_pipe();

}  // namespace qel::platform
