#pragma once
// A program started on a pseudo-terminal: its id, a wait for its end, and a kill handle that
// works from any thread while another one waits. The process is never reaped by anything but
// wait()/try_wait() here: no waitpid(-1), SIGCHLD stays at its default.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "qel/base/io_error.hpp"
#include "qel/base/thread_group.hpp"

namespace qel::platform {

struct PtyExitStatus {
  int exit_code = 0;  // the program's exit code when it exited
  int signal = 0;     // the signal that ended it, 0 when it exited

  // The code callers report: the exit code, or 128 + the signal for a signal death.
  std::uint32_t code() const {
    return signal != 0 ? 128u + static_cast<std::uint32_t>(signal)
                       : static_cast<std::uint32_t>(exit_code);
  }
  bool success() const { return signal == 0 && exit_code == 0; }
};

namespace detail {
struct PtyProcessState;
}

// Copyable; thread-safe. Kills the program's whole process group with SIGKILL. After the
// program has been reaped it does nothing, so it never signals a recycled pid.
class PtyKiller {
 public:
  // Succeeds also when the program has already ended.
  IoStatus kill() const;

 private:
  friend class PtyChild;
  explicit PtyKiller(std::shared_ptr<detail::PtyProcessState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PtyProcessState> state_;
};

class PtyChild {
 public:
  PtyChild(pid_t pid, int pidfd);
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept = default;
  // A program still running when its handle goes is reaped once it ends by a thread of the
  // group given to reap_in(), so no zombie is left and it is not killed. Without a group (or
  // when the group starts no more threads) it is killed and reaped at once: a handle never
  // leaves a thread or a zombie behind.
  ~PtyChild();

  // The owner's threads, for the reap of a program that outlives its handle.
  void reap_in(std::shared_ptr<ThreadGroup> group);

  pid_t pid() const;
  PtyKiller killer() const { return PtyKiller(state_); }

  // Blocks until the program ends and reaps it; later calls return the same status.
  IoResult<PtyExitStatus> wait();
  // nullopt while the program runs.
  IoResult<std::optional<PtyExitStatus>> try_wait();

 private:
  std::shared_ptr<detail::PtyProcessState> state_;
  std::shared_ptr<ThreadGroup> reaper_;
};

}  // namespace qel::platform
