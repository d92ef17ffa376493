#pragma once
// The threads one component starts and owns. Each runs one task; a finished thread is joined
// when the next one starts, and join_all() joins the rest once the owner has made them end (a
// stop flag, a closed channel, a shut-down socket). A task may start further threads in its
// own group, even while join_all() runs: join_all() returns only when no thread of the group
// is left, and refuses new ones from then on. Nothing is ever detached, so an owner that has
// joined its group leaves nothing running behind it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "qel/base/mutex.hpp"

namespace qel {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Joins every thread: the owner must have made them end first.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `task` on a new thread named `name` (cut to the 15 bytes Linux keeps). False when
  // the group has been joined or the system refuses a thread; the task is then not run.
  bool start(std::string_view name, std::function<void()> task);

  // Joins every thread, those started meanwhile by the group's own threads included, then
  // refuses further starts. Never call it from a thread of the group.
  void join_all();

  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Takes out the members whose task has returned (all of them with `all`).
  std::list<Member> take_finished(bool all) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::list<Member> members_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qel
