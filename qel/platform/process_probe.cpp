/*
 * Sends signals to processes and groups given by number, tests whether a pid exists and collects
 * finished children, with a range check in front of each system call. The signal functions report
 * a refused number or a failed call as an error; the other two answer false or do nothing.
 */
#include "qel/platform/process_probe.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <limits>
#include <string>

namespace qel::platform {

std::optional<pid_t> signalable_pid(int64_t pid) {
  // Compared at 64 bits before the cast: narrowed first, 4294967297 would turn into pid 1.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<pid_t> signalable_group(int64_t pgid) {
  if (pgid <= 1 || pgid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pgid);
}

IoStatus signal_process(int64_t pid, int sig) {
  auto target = signalable_pid(pid);
  if (!target) {
    return Err{
        IoError::make(IoKind::InvalidInput, "refusing to signal pid " + std::to_string(pid))};
  }
  if (::kill(*target, sig) != 0) {
    return Err{IoError::from_errno(errno, "signal pid " + std::to_string(pid))};
  }
  return {};
}

IoStatus signal_process_group(int64_t pgid, int sig) {
  auto target = signalable_group(pgid);
  if (!target) {
    return Err{IoError::make(IoKind::InvalidInput,
                             "refusing to signal process group " + std::to_string(pgid))};
  }
  // A negative number addresses a group: 1234 is sent as -1234.
  if (::kill(-*target, sig) != 0) {
    return Err{IoError::from_errno(errno, "signal process group " + std::to_string(pgid))};
  }
  return {};
}

bool pid_alive(uint32_t pid) {
  auto target = signalable_pid(pid);
  if (!target) return false;
  // Signal 0 delivers nothing; only the existence and permission checks run.
  if (::kill(*target, 0) == 0) return true;
  return errno == EPERM;
}

void reap_process(uint32_t pid) {
  auto target = signalable_pid(pid);
  if (!target) return;
  // waitpid on a specific pid only ever collects our own child; for anything else it fails
  // with ECHILD and changes nothing.
  int status;
  // A child still running gives 0, which ends the loop; the collected status is dropped.
  while (::waitpid(*target, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace qel::platform
