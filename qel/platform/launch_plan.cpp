#include "qel/platform/launch_plan.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "qel/base/write_all.hpp"
#include "qel/platform/process_settings.hpp"

namespace qel::platform {
namespace {

// What execvp uses when the environment has no PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Moves a descriptor to 3 or above so it cannot collide with the standard streams.
IoResult<OwnedFd> above_stdio(OwnedFd fd) {
  if (fd.get() >= 3) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Err{IoError::from_errno(errno, "duplicate descriptor")};
  return OwnedFd(moved);
}

IoResult<OwnedFd> open_null() {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{IoError::from_errno(errno, "open /dev/null")};
  return above_stdio(OwnedFd(fd));
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

IoError invalid(std::string message) {
  return IoError::make(IoKind::InvalidInput, std::move(message));
}

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> build_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (!spec.clear_env) {
    env = spec.base_env ? *spec.base_env : read_process_settings().environment;
  }
  for (const auto& change : spec.env_changes) {
    const auto& name = change.first;
    std::erase_if(env, [&](const std::string& entry) { return env_name(entry) == name; });
    if (change.second) env.push_back(name + "=" + *change.second);
  }
  return env;
}

std::vector<std::string> exec_paths_for(const std::string& program,
                                        const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string_view path = kDefaultPath;
  for (const auto& entry : env) {
    if (env_name(entry) == "PATH") path = std::string_view(entry).substr(5);
  }
  std::vector<std::string> paths;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty entry would mean the current directory: a program could then be picked up from
    // whatever tree the child runs in (e.g. a synced worktree), so it is skipped.
    if (!dir.empty()) {
      std::string full(dir);
      if (full.back() != '/') full += '/';
      paths.push_back(full + program);
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return paths;
}

const char* stage_name(LaunchStage stage) {
  switch (stage) {
    case LaunchStage::Pid:
      return "pid";
    case LaunchStage::Fork:
      return "fork";
    case LaunchStage::SignalSetup:
      return "signal setup";
    case LaunchStage::ProcessGroup:
      return "process group";
    case LaunchStage::Stdio:
      return "standard streams";
    case LaunchStage::DropUser:
      return "drop to user";
    case LaunchStage::Chdir:
      return "chdir";
    case LaunchStage::Exec:
      return "exec";
  }
  return "launch";
}

[[noreturn]] void fail(int status_fd, LaunchStage stage) noexcept {
  write_launch_report(status_fd, stage, errno);
  ::_exit(127);
}

}  // namespace

IoResult<std::array<OwnedFd, 2>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{IoError::from_errno(errno, "pipe")};
  OwnedFd read_end(fds[0]);
  OwnedFd write_end(fds[1]);
  read_end = QEL_TRY(above_stdio(std::move(read_end)));
  write_end = QEL_TRY(above_stdio(std::move(write_end)));
  return std::array<OwnedFd, 2>{std::move(read_end), std::move(write_end)};
}

IoResult<StdioSetup> make_stdio(const ProcessSpec& spec) {
  StdioSetup setup;
  const StdioMode modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case StdioMode::Inherit:
        break;
      case StdioMode::Null:
        setup.child_ends[stream] = QEL_TRY(open_null());
        break;
      case StdioMode::Pipe: {
        auto ends = QEL_TRY(make_pipe());
        bool child_reads = stream == 0;
        setup.child_ends[stream] = std::move(ends[child_reads ? 0 : 1]);
        setup.parent_ends[stream] = std::move(ends[child_reads ? 1 : 0]);
        break;
      }
    }
  }
  return setup;
}

IoResult<LaunchPlan> make_launch_plan(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Err{invalid("spawn: no program given")};
  for (const auto& arg : spec.argv) {
    if (has_nul(arg)) return Err{invalid("spawn " + spec.argv[0] + ": argument holds a NUL byte")};
  }
  for (const auto& [name, value] : spec.env_changes) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
        (value && has_nul(*value))) {
      return Err{invalid("spawn " + spec.argv[0] + ": bad environment variable name or value")};
    }
  }
  if (spec.cwd && has_nul(spec.cwd->native())) {
    return Err{invalid("spawn " + spec.argv[0] + ": working directory holds a NUL byte")};
  }

  LaunchPlan plan;
  plan.argv_text = spec.argv;
  for (auto& arg : plan.argv_text) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  plan.env_text = build_environment(spec);
  for (auto& entry : plan.env_text) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.exec_paths = exec_paths_for(spec.argv[0], plan.env_text);
  if (spec.cwd) plan.cwd = spec.cwd->native();
  plan.run_as = spec.run_as;
  return plan;
}

void write_launch_report(int status_fd, LaunchStage stage, int32_t value) noexcept {
  LaunchReport report{stage, value};
  std::string_view bytes(reinterpret_cast<const char*>(&report), sizeof report);
  (void)write_while_ready(status_fd, bytes);  // a parent that stopped listening hears nothing
}

void exec_child(const LaunchPlan& plan, const std::array<OwnedFd, 3>& stdio,
                int status_fd) noexcept {
  // The daemon ignores SIGPIPE and its threads may block signals; a program expects neither.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  if (::sigaction(SIGPIPE, &default_action, nullptr) != 0)
    fail(status_fd, LaunchStage::SignalSetup);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(status_fd, LaunchStage::SignalSetup);

  if (plan.new_session) {
    if (::setsid() < 0) fail(status_fd, LaunchStage::ProcessGroup);
  } else if (plan.own_process_group && ::setpgid(0, 0) != 0) {
    fail(status_fd, LaunchStage::ProcessGroup);
  }

  for (int stream = 0; stream < 3; ++stream) {
    if (stdio[stream].valid() && ::dup2(stdio[stream].get(), stream) < 0) {
      fail(status_fd, LaunchStage::Stdio);
    }
  }

  if (plan.run_as) {
    // The system calls themselves, not glibc's wrappers: those make every thread the parent had
    // take the change too, and in a forked child, where only this thread exists, a runtime that
    // tracks threads itself (ThreadSanitizer) leaves them waiting on a thread that is gone.
    const UserIdentity& user = *plan.run_as;
    if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0 ||
        ::syscall(SYS_setgid, user.gid) != 0 || ::syscall(SYS_setuid, user.uid) != 0) {
      fail(status_fd, LaunchStage::DropUser);
    }
  }
  // After dropping, so that the directory must be open to the user the program runs as.
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) fail(status_fd, LaunchStage::Chdir);

  // Descriptors opened elsewhere in the process without O_CLOEXEC must not leak either. Older
  // kernels lack this call; our own descriptors are close-on-exec regardless.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  // The search rule of execvp: go on past directories that do not hold the program, remember a
  // permission failure, stop at any other error.
  int error = ENOENT;
  bool denied = false;
  for (const auto& path : plan.exec_paths) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      break;
    }
  }
  errno = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
  fail(status_fd, LaunchStage::Exec);
}

IoResult<std::vector<LaunchReport>> read_launch_reports(int status_fd) {
  std::vector<LaunchReport> reports;
  LaunchReport report;
  size_t have = 0;
  while (true) {
    ssize_t n = ::read(status_fd, reinterpret_cast<char*>(&report) + have, sizeof report - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{IoError::from_errno(errno, "read child launch status")};
    if (n == 0) return reports;
    have += static_cast<size_t>(n);
    if (have == sizeof report) {
      reports.push_back(report);
      have = 0;
    }
  }
}

IoError launch_error(const LaunchPlan& plan, const LaunchReport& report) {
  std::string context = "spawn " + plan.argv_text[0] + ": " + stage_name(report.stage);
  if (report.stage == LaunchStage::Chdir && plan.cwd) context += " " + *plan.cwd;
  return IoError::from_errno(report.value, context);
}

}  // namespace qel::platform
