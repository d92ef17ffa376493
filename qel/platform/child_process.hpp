#pragma once
// A child process started from an argv vector, owned through a handle.
//
// The child runs in its own process group (its pid is the group id), so kill_group reaches
// everything it started that stayed in the group. Every descriptor of this process is
// close-on-exec in the child except the three standard ones. A failure before the program runs
// (program not found, bad cwd, exec refused) is a spawn error carrying errno, never a child
// that exits with 127. Signals go through a pidfd, and the pid is waited for only while it is
// still our uncollected child, so a recycled pid is never hit.
//
// Dropping the handle closes the caller's pipe ends and collects the exit status if the child
// has already ended; a child still running is left running (reap_process(pid) collects it
// later). Use kill_group and wait to end it. A handle is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/platform/process_spec.hpp"

namespace qel::platform {

struct ExitStatus {
  std::optional<int> code;    // set when the process exited by itself
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

class ChildProcess {
 public:
  static IoResult<ChildProcess> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The child's process group (equal to its pid).
  pid_t process_group() const { return pid_; }

  // The caller's ends of the pipes asked for in the spec (invalid when that stream is no pipe).
  // Writing to stdin_pipe() and reading the others is the caller's business; take them to hand
  // them to another thread, or reset stdin_pipe() to send end-of-file.
  OwnedFd& stdin_pipe() { return stdin_; }
  OwnedFd& stdout_pipe() { return stdout_; }
  OwnedFd& stderr_pipe() { return stderr_; }

  // The exit status once the child has ended, without blocking; none while it runs.
  IoResult<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  IoResult<ExitStatus> wait();
  // Blocks at most `limit`; none when the child still runs.
  IoResult<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds limit);

  // Sends `sig` to the child alone; a child that has already ended is not an error.
  IoStatus signal(int sig);
  // SIGTERM to the whole group, up to `grace` for the child to end, then SIGKILL to the group;
  // then waits for the child. A zero grace sends SIGKILL alone. Members that left the group are
  // not reached, and once the child has been waited for the group is no longer signalled (its
  // id may have been reused).
  IoResult<ExitStatus> kill_group(std::chrono::nanoseconds grace);

  // Readable once the child has ended, for poll loops; invalid on kernels without pidfd.
  int pidfd() const { return pidfd_.get(); }
  // Whether the child has ended, without collecting it, so its group can still be signalled.
  bool has_exited() { return status_ || await_exit(std::chrono::nanoseconds::zero()); }

 private:
  ChildProcess(pid_t pid, OwnedFd pidfd, OwnedFd in, OwnedFd out, OwnedFd err);
  IoResult<std::optional<ExitStatus>> reap(bool block);
  // Whether the child ended within `limit`, without collecting it.
  bool await_exit(std::chrono::nanoseconds limit);
  void signal_group(int sig);

  pid_t pid_ = -1;
  OwnedFd pidfd_;
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace qel::platform
