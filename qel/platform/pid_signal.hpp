#pragma once
// Signalling a process through a pidfd, with kill(2) where the kernel gives none (before 5.3,
// or a sandbox that filters the pidfd calls).
//
// A pidfd names one process for good; a pid may be handed to another process once its own has
// been reaped. The kill(2) way is therefore only sound while the pid cannot change hands: the
// caller's own unreaped child, or a process checked just before (a small window stays open).

#include <sys/types.h>

#include "qel/base/io_error.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {

// The system calls a signal goes through, each returning -1 and setting errno on failure.
// Tests replace them to play a kernel without pidfd, or one that refuses every signal.
struct SignalCalls {
  int (*pidfd_open)(pid_t pid);
  int (*pidfd_send_signal)(int pidfd, int sig);
  int (*kill)(pid_t pid, int sig);

  static const SignalCalls& system();
};

// A pidfd for `pid`, or the errno of the failure (ESRCH: the process is gone).
Result<OwnedFd, int> open_pidfd(pid_t pid, const SignalCalls& calls = SignalCalls::system());

// `sig` through `pidfd` when it is valid, else with kill(2) to `pid` (which must be > 0). A
// process that has already ended is no error.
IoStatus send_signal(const OwnedFd& pidfd, pid_t pid, int sig,
                     const SignalCalls& calls = SignalCalls::system());

}  // namespace qel::platform
