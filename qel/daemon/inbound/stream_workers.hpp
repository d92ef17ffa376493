#pragma once
// The threads that serve inbound streams, owned by the dispatcher, and how they are shared out so
// that no peer can starve another:
// - members' streams (this node's own included) and strangers' streams wait in lanes of their
//   own, each with its cap, so strangers can hold no thread a member needs;
// - within a lane every remote has a share: one remote's streams beyond it wait while other
//   remotes' streams are taken, in turn;
// - a stream whose host stays open by nature (an attachment, a feed read to its end) moves to a
//   long-lived share of its own once its route is known, and frees its place in the lane, so
//   short requests never wait behind long-lived streams.
// Streams beyond a share wait in their remote's queue, which is bounded per remote and per lane
// (strangers get none by default): a stream past it is refused at once rather than queued
// without end. Threads start as the queues need them, at most the sum of the caps, and stay
// until shutdown.
//
// Stream hosts wait on their broker links; shutdown ends those waits by closing the links that
// running jobs registered with their CancelScope, then joins.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/base/mutex.hpp"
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

  mutable Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<uint64_t, BrainConn::Canceller>> links_ GUARDED_BY(mu_);
};

// Who a stream comes from, as far as the shares go.
enum class StreamLane { Member, Stranger };

struct StreamShares {
  // Members' streams (this node's own among them) being read or served by short-lived hosts,
  // and those waiting for a thread: each member's, and all members' together.
  size_t member_threads = 32;
  size_t per_member = 8;
  size_t queued_per_member = 32;
  size_t queued_members = 128;
  // Strangers' streams, which cost their first line and a probe's answer or a refusal, and
  // those waiting for a thread.
  size_t stranger_threads = 8;
  size_t per_stranger = 2;
  size_t queued_per_stranger = 0;
  size_t queued_strangers = 0;
  // Streams whose hosts stay open by nature, whoever they come from.
  size_t long_lived_threads = 64;
  size_t long_lived_per_remote = 16;
};

// The move of a running job to the long-lived share.
enum class LongLivedMove {
  Moved,
  RemoteFull,  // its remote holds all the long-lived streams a remote may
  DaemonFull,  // the share is full, though its remote holds less than it may
};

class StreamWorkers;

// A running job's place: its links' cancel scope, and the move to the long-lived share.
class StreamSlot {
 public:
  CancelScope& cancel() { return cancel_; }
  // Moves the job to the long-lived share of its remote and frees its place in its lane. When
  // the remote or the daemon holds all the long-lived streams it may, the job keeps its place
  // and should refuse its stream.
  LongLivedMove become_long_lived();

 private:
  friend class StreamWorkers;
  StreamSlot(StreamWorkers& workers, StreamLane lane, std::string remote)
      : workers_(workers), lane_(lane), remote_(std::move(remote)) {}

  StreamWorkers& workers_;
  const StreamLane lane_;
  const std::string remote_;
  bool long_lived_ = false;  // touched under the workers' lock only
  CancelScope cancel_;
};

class StreamWorkers {
 public:
  using Job = std::function<void(StreamSlot& slot)>;

  StreamWorkers(StreamShares shares, std::string thread_name);
  ~StreamWorkers();
  StreamWorkers(const StreamWorkers&) = delete;
  StreamWorkers& operator=(const StreamWorkers&) = delete;

  // Queued behind the remote's earlier jobs, when its share and its lane have room for it
  // (running or waiting); false, and the job is not kept, when they have none or after
  // shutdown. A job that throws ends only itself.
  bool try_submit(StreamLane lane, const std::string& remote, Job job);
  // Forgets queued jobs, cancels the running ones and joins every thread. Idempotent.
  void shutdown();

  struct Counts {
    size_t running = 0;     // jobs running, long-lived ones included
    size_t long_lived = 0;  // of those, the ones in the long-lived share
    size_t queued = 0;
    size_t threads = 0;
  };
  Counts counts() const;

 private:
  friend class StreamSlot;
  struct Remote {
    std::deque<Job> queued;
    size_t running = 0;
  };
  struct Lane {
    size_t cap = 0;
    size_t per_remote = 0;
    size_t queue_cap = 0;
    size_t queue_per_remote = 0;
    size_t running = 0;
    size_t queued = 0;
    std::map<std::string, Remote> remotes;
    std::deque<std::string> turns;  // remotes with queued jobs, the next to be served first
  };
  struct Taken {
    Job job;
    StreamLane lane;
    std::string remote;
  };

  void work();
  Lane& lane(StreamLane which) REQUIRES(mu_) {
    return which == StreamLane::Member ? members_ : strangers_;
  }
  bool runnable_locked(const Lane& lane) const REQUIRES(mu_);
  bool take_locked(Taken& taken) REQUIRES(mu_);
  // Starts a thread when a job could run and no thread is free for it.
  void grow_locked() REQUIRES(mu_);
  LongLivedMove become_long_lived(StreamSlot& slot);
  void finish_locked(StreamSlot& slot) REQUIRES(mu_);

  const StreamShares shares_;
  const std::string thread_name_;
  mutable Mutex mu_;
  std::condition_variable wake_;
  Lane members_ GUARDED_BY(mu_);
  Lane strangers_ GUARDED_BY(mu_);
  size_t long_lived_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> long_lived_by_remote_ GUARDED_BY(mu_);
  std::set<StreamSlot*> active_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  // Threads started and running no job (idle, or not yet waiting).
  size_t spare_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  ThreadGroup group_;
};

}  // namespace qel::daemon
