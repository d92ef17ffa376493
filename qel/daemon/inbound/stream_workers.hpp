#pragma once
// The threads that serve inbound streams, owned by the dispatcher: at most `cap` run at once,
// and streams beyond that wait in a queue (never dropped), so a peer that opens streams by the
// thousand holds no more than `cap` threads. Threads start as the queue needs them and stay
// until shutdown.
//
// Stream hosts wait on their broker links without deadlines; shutdown ends those waits by
// closing the links that running jobs registered with their CancelScope, then joins.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/base/thread_group.hpp"
#include "qel/daemon/client/brain_conn.hpp"

namespace qel::daemon {

// The links one job holds open, closed all at once when the job must end.
class CancelScope {
 public:
  // Keeps the link cancellable while it lives; destroy it before the link.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : scope_(std::exchange(other.scope_, nullptr)), id_(other.id_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class CancelScope;
    Hold(CancelScope* scope, uint64_t id) : scope_(scope), id_(id) {}
    CancelScope* scope_ = nullptr;
    uint64_t id_ = 0;
  };

  // A link held after the scope was cancelled is closed at once.
  Hold hold(const BrainConn& link);
  void cancel();
  bool cancelled() const;

 private:
  void release(uint64_t id);

  mutable std::mutex mu_;
  bool cancelled_ = false;                                        // guarded by mu_
  uint64_t next_id_ = 0;                                          // guarded by mu_
  std::vector<std::pair<uint64_t, BrainConn::Canceller>> links_;  // guarded by mu_
};

class StreamWorkers {
 public:
  using Job = std::function<void(CancelScope& scope)>;

  StreamWorkers(size_t cap, std::string thread_name);
  ~StreamWorkers();
  StreamWorkers(const StreamWorkers&) = delete;
  StreamWorkers& operator=(const StreamWorkers&) = delete;

  // Queued behind earlier jobs; ignored after shutdown. A job that throws ends only itself.
  void submit(Job job);
  // Forgets queued jobs, cancels the running ones and joins every thread. Idempotent.
  void shutdown();

  struct Counts {
    size_t running = 0;
    size_t queued = 0;
    size_t threads = 0;
  };
  Counts counts() const;

 private:
  void work();

  const size_t cap_;
  const std::string thread_name_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;          // guarded by mu_
  std::set<CancelScope*> active_;  // guarded by mu_
  size_t threads_ = 0;             // guarded by mu_
  size_t idle_ = 0;                // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  ThreadGroup group_;
};

}  // namespace qel::daemon
