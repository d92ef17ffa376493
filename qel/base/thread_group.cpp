/*
 * Tracks threads in a list guarded by mu_ and joins them only after moving them out of it, so no
 * join holds the lock and tasks can still call start().
 */
#include "qel/base/thread_group.hpp"

#include <pthread.h>

#include <system_error>

namespace qel {

ThreadGroup::~ThreadGroup() {
  join_all();
}

std::list<ThreadGroup::Member> ThreadGroup::take_finished(bool all) {
  std::list<Member> out;
  MutexLock lock(mu_);
  for (auto it = members_.begin(); it != members_.end();) {
    // splice() moves the node into `out`, so its successor must be fetched first.
    auto next = std::next(it);
    if (all || it->done->load(std::memory_order_acquire)) out.splice(out.end(), members_, it);
    it = next;
  }
  return out;
}

bool ThreadGroup::start(std::string_view name, std::function<void()> task) {
  for (auto& m : take_finished(false)) m.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held from the closed_ check to push_back, so join_all() cannot close the group between them.
  MutexLock lock(mu_);
  if (closed_) return false;
  std::thread thread;
  try {
    thread = std::thread([task = std::move(task), done] {
      task();
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(thread.native_handle(), short_name.c_str());
  members_.push_back(Member{std::move(thread), std::move(done)});
  return true;
}

void ThreadGroup::join_all() {
  for (;;) {
    auto batch = take_finished(true);
    if (batch.empty()) {
      // Emptiness is checked again under the lock that sets closed_, since a start may have come
      // after take_finished() let go.
      MutexLock lock(mu_);
      if (members_.empty()) {
        closed_ = true;
        return;
      }
      continue;
    }
    for (auto& m : batch) m.thread.join();
  }
}

std::size_t ThreadGroup::size() const {
  MutexLock lock(mu_);
  return members_.size();
}

}  // namespace qel
