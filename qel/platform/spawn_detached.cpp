#include "qel/platform/spawn_detached.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qel/platform/launch_plan.hpp"

namespace qel::platform {

IoResult<uint32_t> spawn_detached(const ProcessSpec& spec, DetachOptions options) {
  for (StdioMode mode : {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode}) {
    if (mode == StdioMode::Pipe) {
      return Err{IoError::make(IoKind::InvalidInput,
                               "spawn_detached: a detached program cannot have pipes")};
    }
  }
  LaunchPlan plan = QEL_TRY(make_launch_plan(spec));
  const bool new_session = options.scope == DetachScope::NewSession;
  const bool lead_session = new_session && options.lead_session;
  // Unless asked otherwise, the new session is the intermediate's; the program stays in it, not
  // leading it, so it can never acquire a controlling terminal by opening one.
  plan.own_process_group = options.own_group && !lead_session;
  plan.new_session = lead_session;
  StdioSetup stdio = QEL_TRY(make_stdio(spec));
  auto status_pipe = QEL_TRY(make_pipe());

  pid_t intermediate = ::fork();
  if (intermediate < 0) return Err{IoError::from_errno(errno, "spawn " + spec.argv[0] + ": fork")};
  if (intermediate == 0) {
    int status_fd = status_pipe[1].get();
    if (new_session && !lead_session && ::setsid() < 0) {
      write_launch_report(status_fd, LaunchStage::ProcessGroup, errno);
      ::_exit(1);
    }
    // _Fork runs no fork handlers, so it is safe in a child of a threaded process.
    pid_t program = ::_Fork();
    if (program < 0) {
      write_launch_report(status_fd, LaunchStage::Fork, errno);
      ::_exit(1);
    }
    if (program == 0) exec_child(plan, stdio.child_ends, status_fd);
    write_launch_report(status_fd, LaunchStage::Pid, program);
    ::_exit(0);
  }

  status_pipe[1].reset();
  for (auto& end : stdio.child_ends) end.reset();
  // The intermediate exits at once; collecting it is what leaves no zombie behind.
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  // End-of-file comes once the program has exec'd (the pipe is close-on-exec) or died.
  auto reports = QEL_TRY(read_launch_reports(status_pipe[0].get()));
  std::optional<uint32_t> pid;
  for (const LaunchReport& report : reports) {
    if (report.stage != LaunchStage::Pid) return Err{launch_error(plan, report)};
    pid = static_cast<uint32_t>(report.value);
  }
  if (!pid) {
    return Err{IoError::make(IoKind::Other, "spawn " + spec.argv[0] + ": no pid reported")};
  }
  return *pid;
}

}  // namespace qel::platform
