// Starting a program on the slave side of a pseudo-terminal. Everything that allocates or
// may take a lock happens before fork: the child runs only async-signal-safe system calls,
// because another thread of ours may have held the allocator's lock at the moment of fork.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qel/platform/owned_fd.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/platform/pty.hpp"

namespace qel::platform {

namespace {

// Where in the child a start failed; sent back over the status pipe with the errno.
enum class ChildStage : int { Setsid = 1, ControllingTerminal, Stdio, Chdir, Exec };

struct ChildFailure {
  int stage = 0;
  int err = 0;
};

const char* stage_text(int stage) {
  switch (static_cast<ChildStage>(stage)) {
    case ChildStage::Setsid:
      return "starting a session";
    case ChildStage::ControllingTerminal:
      return "taking the pty as controlling terminal";
    case ChildStage::Stdio:
      return "attaching the pty to stdin/stdout/stderr";
    case ChildStage::Chdir:
      return "changing to the working directory";
    case ChildStage::Exec:
      return "executing";
  }
  return "starting";
}

// Everything the child needs, built in the parent.
struct ExecPlan {
  std::string executable;
  std::optional<std::string> cwd;
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

IoResult<ExecPlan> plan_exec(const PtyCommand& command) {
  for (const auto& change : command.env) {
    if (change.name.empty() || change.name.find_first_of("=") != std::string::npos ||
        change.name.find('\0') != std::string::npos ||
        (change.value && change.value->find('\0') != std::string::npos)) {
      return Err{IoError::make(IoKind::InvalidInput,
                               "environment variable name or value is not usable: " + change.name)};
    }
  }
  ExecPlan plan;
  const std::vector<std::string> base =
      command.base_env ? *command.base_env : read_process_settings().environment;
  plan.env_store = build_child_environment(base, command.env);
  plan.executable = QEL_TRY(resolve_executable(command.program, find_env(plan.env_store, "PATH")));
  plan.cwd = choose_working_dir(command.cwd, plan.env_store);

  plan.argv_store.push_back(command.program);
  for (const auto& arg : command.args) {
    if (arg.find('\0') != std::string::npos) {
      return Err{IoError::make(IoKind::InvalidInput, "program argument holds a NUL byte")};
    }
    plan.argv_store.push_back(arg);
  }
  plan.argv = pointers_to(plan.argv_store);
  plan.envp = pointers_to(plan.env_store);
  return plan;
}

[[noreturn]] void fail_in_child(int status_fd, ChildStage stage) {
  const ChildFailure failure{static_cast<int>(stage), errno};
  // A short write cannot happen for 8 bytes on a pipe; if the write fails the parent sees
  // the exit without an exec and reports that instead.
  [[maybe_unused]] ssize_t n = ::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void run_child(int slave, int status_fd, const ExecPlan& plan) {
  // Keep both descriptors clear of 0..2, which the dup2 calls below overwrite.
  if (status_fd <= 2) status_fd = ::fcntl(status_fd, F_DUPFD_CLOEXEC, 3);
  if (slave <= 2) slave = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
  if (status_fd < 0 || slave < 0) ::_exit(127);

  // Ignored signals would survive exec (a program started with SIGPIPE ignored misbehaves
  // in pipelines). Handlers are reset by exec anyway; all signals are blocked meanwhile.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  if (::setsid() < 0) fail_in_child(status_fd, ChildStage::Setsid);
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) fail_in_child(status_fd, ChildStage::ControllingTerminal);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) fail_in_child(status_fd, ChildStage::Stdio);
  }
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) fail_in_child(status_fd, ChildStage::Chdir);

  // Nothing of ours but the status pipe (close-on-exec) reaches the program.
  const unsigned keep = static_cast<unsigned>(status_fd);
  if (keep > 3) ::close_range(3, keep - 1, 0);
  ::close_range(keep + 1, ~0u, 0);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.executable.c_str(), plan.argv.data(), plan.envp.data());
  fail_in_child(status_fd, ChildStage::Exec);
}

// Reads the child's report: nullopt when exec succeeded (the pipe closed empty).
IoResult<std::optional<ChildFailure>> read_child_report(int fd) {
  ChildFailure failure;
  auto* p = reinterpret_cast<char*>(&failure);
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(fd, p + got, sizeof failure - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno, "reading pty program start report")};
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return std::optional<ChildFailure>{};
  if (got < sizeof failure) return std::optional<ChildFailure>{ChildFailure{0, EIO}};
  return std::optional<ChildFailure>{failure};
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

IoResult<PtyChild> PtySlave::spawn(const PtyCommand& command) const {
  const ExecPlan plan = QEL_TRY(plan_exec(command));

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return Err{IoError::from_errno(errno, "creating pty program status pipe")};
  }
  OwnedFd status_read(status_pipe[0]);
  OwnedFd status_write(status_pipe[1]);

  // No signal handler of ours may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(fd_, status_write.get(), plan);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Err{IoError::from_errno(fork_err, "fork")};

  // Opened before anything can reap the child, so it names this process and no other.
  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_err = errno;
  status_write.reset();

  auto report = read_child_report(status_read.get());
  if (!report.ok() || report->has_value() || !pidfd) {
    if (!pidfd || !report.ok()) ::kill(pid, SIGKILL);
    reap(pid);
    if (!report.ok()) return Err{std::move(report).error()};
    if (report->has_value()) {
      const ChildFailure& failure = **report;
      std::string what = stage_text(failure.stage);
      if (failure.stage == static_cast<int>(ChildStage::Exec)) what += " " + plan.executable;
      if (failure.stage == static_cast<int>(ChildStage::Chdir)) what += " " + *plan.cwd;
      return Err{IoError::from_errno(failure.err, what)};
    }
    return Err{IoError::from_errno(pidfd_err, "pidfd_open")};
  }
  return PtyChild(pid, pidfd.release());
}

}  // namespace qel::platform
