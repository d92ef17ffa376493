/*
 * Opens pidfds and sends signals through a replaceable table of calls. The pidfd from the open is
 * handed to the send, which turns to the pid only when that descriptor is not valid. On both
 * routes ESRCH counts as success.
 */
#include "qel/platform/pid_signal.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qel/platform/process_probe.hpp"

namespace qel::platform {
namespace {

int sys_pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

const SignalCalls& SignalCalls::system() {
  static constexpr SignalCalls calls{sys_pidfd_open, sys_pidfd_send_signal, ::kill};
  return calls;
}

Result<OwnedFd, int> open_pidfd(pid_t pid, const SignalCalls& calls) {
  const int fd = calls.pidfd_open(pid);
  if (fd < 0) return Err{errno};
  return OwnedFd(fd);
}

IoStatus send_signal(const OwnedFd& pidfd, pid_t pid, int sig, const SignalCalls& calls) {
  const std::string what = "signal pid " + std::to_string(pid);
  if (pidfd) {
    if (calls.pidfd_send_signal(pidfd.get(), sig) == 0 || errno == ESRCH) return {};
    // Another failure, such as EPERM, is returned and not tried again with kill, since the pid may
    // name a different process by now.
    return Err{IoError::from_errno(errno, what)};
  }
  // kill(2) takes 0 and negative numbers as process groups, or -1 as every process it may signal,
  // so the pid is checked first.
  auto target = signalable_pid(pid);
  if (!target) return Err{IoError::make(IoKind::InvalidInput, "refusing to " + what)};
  if (calls.kill(*target, sig) == 0 || errno == ESRCH) return {};
  return Err{IoError::from_errno(errno, what)};
}

}  // namespace qel::platform
