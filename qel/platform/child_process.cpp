#include "qel/platform/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qel/platform/launch_plan.hpp"
#include "qel/platform/pid_signal.hpp"
#include "qel/platform/process_probe.hpp"

namespace qel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Kernels before 5.3 have no pidfd; waiting then falls back to polling by pid, which is still
// safe because an unreaped child's pid cannot be reused.
constexpr auto kFallbackPollStep = std::chrono::milliseconds(2);

int poll_timeout_ms(std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace

IoResult<ChildProcess> ChildProcess::spawn(const ProcessSpec& spec) {
  LaunchPlan plan = QEL_TRY(make_launch_plan(spec));
  StdioSetup stdio = QEL_TRY(make_stdio(spec));
  auto status_pipe = QEL_TRY(make_pipe());

  pid_t pid = ::fork();
  if (pid < 0) return Err{IoError::from_errno(errno, "spawn " + spec.argv[0] + ": fork")};
  if (pid == 0) exec_child(plan, stdio.child_ends, status_pipe[1].get());

  // Taken before anyone could reap the child: the pid stays ours until we wait for it.
  OwnedFd pidfd = open_pidfd(pid).value_or(OwnedFd());
  status_pipe[1].reset();
  for (auto& end : stdio.child_ends) end.reset();

  ChildProcess child(pid, std::move(pidfd), std::move(stdio.parent_ends[0]),
                     std::move(stdio.parent_ends[1]), std::move(stdio.parent_ends[2]));
  auto reports = read_launch_reports(status_pipe[0].get());
  if (!reports.ok() || !reports->empty()) {
    // The child exits at once after reporting; collect it so it leaves no zombie.
    (void)child.wait();
    if (!reports.ok()) return Err{std::move(reports).error()};
    return Err{launch_error(plan, reports->front())};
  }
  return child;
}

ChildProcess::ChildProcess(pid_t pid, OwnedFd pidfd, OwnedFd in, OwnedFd out, OwnedFd err)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) (void)reap(false);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) (void)reap(false);
}

IoResult<std::optional<ExitStatus>> ChildProcess::reap(bool block) {
  if (status_) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Err{IoError::from_errno(errno, "wait for pid " + std::to_string(pid_))};
  if (got == 0) return std::optional<ExitStatus>();
  status_ = decode(raw);
  return status_;
}

IoResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  return reap(false);
}

IoResult<ExitStatus> ChildProcess::wait() {
  auto status = QEL_TRY(reap(true));
  return *status;
}

IoResult<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::nanoseconds limit) {
  if (!status_ && !await_exit(limit)) return std::optional<ExitStatus>();
  return reap(false);
}

bool ChildProcess::await_exit(std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (pidfd_) {
      pollfd entry{pidfd_.get(), POLLIN, 0};
      int ready = ::poll(&entry, 1, poll_timeout_ms(deadline - Clock::now()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    } else {
      siginfo_t info{};
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
      }
      auto step = std::min<std::chrono::nanoseconds>(kFallbackPollStep, deadline - Clock::now());
      if (step > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(step);
    }
    if (Clock::now() >= deadline) return false;
  }
}

IoStatus ChildProcess::signal(int sig) {
  if (status_) return {};
  // Without a pidfd the pid is still safe to signal: it stays ours until we wait for it.
  return send_signal(pidfd_, pid_, sig);
}

void ChildProcess::signal_group(int sig) {
  // Once the leader has been waited for its id may be reused, so the group is left alone.
  if (status_) return;
  (void)signal_process_group(pid_, sig);
}

IoResult<ExitStatus> ChildProcess::kill_group(std::chrono::nanoseconds grace) {
  if (grace > std::chrono::nanoseconds::zero()) {
    signal_group(SIGTERM);
    // Waits without reaping: the leader's zombie keeps the group id ours for the SIGKILL.
    (void)await_exit(grace);
  }
  signal_group(SIGKILL);
  return wait();
}

}  // namespace qel::platform
