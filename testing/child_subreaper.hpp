#pragma once
// This process made the subreaper of its descendants for as long as a test or fixture lives, so
// that orphans re-parent to it and the test can see how they ended; then put back as it was.
// Left on, a later test of the same binary would adopt the orphans of a group it kills and find
// children it never started.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "qel/platform/process_info.hpp"
#include "testing/eventually.hpp"

namespace qel::test_support {

class ScopedChildSubreaper {
 public:
  ScopedChildSubreaper() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_);
    ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ScopedChildSubreaper(const ScopedChildSubreaper&) = delete;
  ScopedChildSubreaper& operator=(const ScopedChildSubreaper&) = delete;
  ~ScopedChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, was_); }

  // Whether this process is the subreaper now.
  bool ok() const { return ok_; }

 private:
  int was_ = 0;
  bool ok_ = false;
};

// Kills every process in `started` and every child that came to this process, and reaps them,
// for at most `bound`; true once none of them exists any more (not even as a zombie) and no child
// is left. A later test of the binary that waits for any child must not find one of these.
inline bool end_children(const std::vector<pid_t>& started,
                         std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  for (pid_t pid : started)
    if (pid > 0) ::kill(pid, SIGKILL);
  return eventually(
      [&] {
        for (const auto& p : platform::list_processes())
          if (p.parent == ::getpid() && p.pid != ::getpid()) ::kill(p.pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool gone = ::waitpid(-1, nullptr, WNOHANG) == -1;  // no child at all
        for (pid_t pid : started)
          if (pid > 0 && ::kill(pid, 0) == 0) gone = false;
        return gone;
      },
      bound);
}

}  // namespace qel::test_support
