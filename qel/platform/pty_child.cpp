#include "qel/platform/pty_child.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

namespace detail {

struct PtyProcessState {
  pid_t pid = -1;
  OwnedFd pidfd;
  // Taken by every signal and by the reap: once the process is reaped its pid may be reused,
  // so no signal may be sent after that point.
  std::mutex signal_guard;
  bool reaped = false;
  // Serialises waiters; never taken by kill, so a kill is not held up by a blocked wait.
  std::mutex wait_mutex;
  std::optional<PtyExitStatus> status;
};

}  // namespace detail

namespace {

using detail::PtyProcessState;

PtyExitStatus status_from(const siginfo_t& info) {
  PtyExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exit_code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// With `block`, waits for the end; returns nullopt while the process runs. Caller holds
// wait_mutex.
IoResult<std::optional<PtyExitStatus>> wait_locked(PtyProcessState& state, bool block) {
  if (state.status) return state.status;
  siginfo_t info{};
  // First only observe the end (WNOWAIT), so the pid stays ours until the reap below is done
  // under the signal guard.
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PIDFD, static_cast<id_t>(state.pidfd.get()), &info, flags) == 0) break;
    if (errno == EINTR) continue;
    return Err{IoError::from_errno(errno, "waiting for pty program")};
  }
  if (info.si_pid == 0) return std::optional<PtyExitStatus>{};

  std::lock_guard guard(state.signal_guard);
  siginfo_t reaped{};
  while (::waitid(P_PIDFD, static_cast<id_t>(state.pidfd.get()), &reaped, WEXITED) != 0) {
    if (errno != EINTR) return Err{IoError::from_errno(errno, "reaping pty program")};
  }
  state.reaped = true;
  state.status = status_from(reaped);
  return state.status;
}

}  // namespace

IoStatus PtyKiller::kill() const {
  if (!state_) return {};
  std::lock_guard guard(state_->signal_guard);
  if (state_->reaped) return {};
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
  ::syscall(SYS_pidfd_send_signal, state_->pidfd.get(), SIGKILL, nullptr, 0);
  // The program leads its own session and group; helpers it started in that group go too.
  // Not reaped yet, so the group id cannot belong to anyone else.
  ::kill(-state_->pid, SIGKILL);
  return {};
}

PtyChild::PtyChild(pid_t pid, int pidfd) : state_(std::make_shared<PtyProcessState>()) {
  state_->pid = pid;
  state_->pidfd = OwnedFd(pidfd);
}

PtyChild::~PtyChild() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->wait_mutex);
    auto done = wait_locked(*state_, false);
    if (!done.ok() || done->has_value()) return;
  }
  // Still running and nobody will wait for it: reap it when it ends so it never lingers as a
  // zombie. The thread owns the last reference to the process state.
  auto reap = [state = state_] {
    std::lock_guard lock(state->wait_mutex);
    (void)wait_locked(*state, true);
  };
  if (reaper_ && reaper_->start("pty-reap", reap)) return;
  // No owner to reap it later: end it now rather than leave a thread or a zombie behind.
  (void)PtyKiller(state_).kill();
  reap();
}

void PtyChild::reap_in(std::shared_ptr<ThreadGroup> group) {
  reaper_ = std::move(group);
}

pid_t PtyChild::pid() const {
  return state_->pid;
}

IoResult<PtyExitStatus> PtyChild::wait() {
  std::lock_guard lock(state_->wait_mutex);
  auto status = QEL_TRY(wait_locked(*state_, true));
  return *status;
}

IoResult<std::optional<PtyExitStatus>> PtyChild::try_wait() {
  std::lock_guard lock(state_->wait_mutex);
  return wait_locked(*state_, false);
}

}  // namespace qel::platform
