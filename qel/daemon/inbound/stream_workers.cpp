/*
 * Runs jobs on a pool of threads that grows on demand, with its counts and queues under one lock.
 * try_submit queues a job under its remote; a thread in work picks one through take_locked, runs
 * it with the lock released, and gives its place back through finish_locked. A running job may
 * call become_long_lived, which shifts its count from the lane to the long-lived share.
 * CancelScope has a lock of its own, so shutdown can close a job's links while that job is still
 * using them.
 */
#include "qel/daemon/inbound/stream_workers.hpp"

#include <algorithm>

namespace qel::daemon {

// ---- CancelScope ---------------------------------------------------------------------------

CancelScope::Hold::~Hold() {
  if (scope_) scope_->release(id_);
}

CancelScope::Hold CancelScope::hold(const BrainConn& link) {
  MutexLock lock(mu_);
  // Flag and list share one lock, so a link is either listed when cancel runs or closed here. The
  // empty Hold releases nothing.
  if (cancelled_) {
    link.canceller().cancel();
    return {};
  }
  const uint64_t id = next_id_++;
  links_.emplace_back(id, link.canceller());
  return Hold(this, id);
}

void CancelScope::release(uint64_t id) {
  MutexLock lock(mu_);
  std::erase_if(links_, [&](const auto& held) { return held.first == id; });
}

void CancelScope::cancel() {
  MutexLock lock(mu_);
  cancelled_ = true;
  for (const auto& [id, canceller] : links_) canceller.cancel();
}

bool CancelScope::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

// ---- StreamSlot ----------------------------------------------------------------------------

LongLivedMove StreamSlot::become_long_lived() {
  return workers_.become_long_lived(*this);
}

// ---- StreamWorkers -------------------------------------------------------------------------

StreamWorkers::StreamWorkers(StreamShares shares, std::string thread_name)
    : shares_(shares), thread_name_(std::move(thread_name)) {
  // A zero thread cap or running share would leave jobs queued forever, so these are raised to
  // one. Queue sizes may be zero.
  members_.cap = std::max<size_t>(shares_.member_threads, 1);
  members_.per_remote = std::max<size_t>(shares_.per_member, 1);
  members_.queue_cap = shares_.queued_members;
  members_.queue_per_remote = shares_.queued_per_member;
  strangers_.cap = std::max<size_t>(shares_.stranger_threads, 1);
  strangers_.per_remote = std::max<size_t>(shares_.per_stranger, 1);
  strangers_.queue_cap = shares_.queued_strangers;
  strangers_.queue_per_remote = shares_.queued_per_stranger;
}

StreamWorkers::~StreamWorkers() {
  shutdown();
}

bool StreamWorkers::try_submit(StreamLane which, const std::string& remote, Job job) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  Lane& l = lane(which);
  auto known = l.remotes.find(remote);
  const size_t mine =
      known == l.remotes.end() ? 0 : known->second.running + known->second.queued.size();
  // Running and queued jobs are counted together because every job passes through the queue, even
  // when a thread is free. With 8 running and 32 queued allowed, a member's 41st job is refused.
  if (mine >= l.per_remote + l.queue_per_remote) return false;
  if (l.running + l.queued >= l.cap + l.queue_cap) return false;
  Remote& r = l.remotes[remote];
  // A remote stands in turns once, and only while it has queued jobs; pushing it for each job
  // would give it several turns per round.
  if (r.queued.empty()) l.turns.push_back(remote);
  r.queued.push_back(std::move(job));
  ++l.queued;
  grow_locked();
  wake_.notify_one();
  return true;
}

bool StreamWorkers::runnable_locked(const Lane& l) const {
  if (l.running >= l.cap) return false;
  return std::any_of(l.turns.begin(), l.turns.end(), [&](const std::string& name) {
    return l.remotes.at(name).running < l.per_remote;
  });
}

// Members are tried first. A remote at its share is passed over but keeps its position: with turns
// A, B and A full, B is served and A stays in front.
bool StreamWorkers::take_locked(Taken& taken) {
  for (StreamLane which : {StreamLane::Member, StreamLane::Stranger}) {
    Lane& l = lane(which);
    if (l.running >= l.cap) continue;
    for (auto it = l.turns.begin(); it != l.turns.end(); ++it) {
      Remote& r = l.remotes.at(*it);
      if (r.running >= l.per_remote) continue;
      std::string name = std::move(*it);
      l.turns.erase(it);
      taken = {std::move(r.queued.front()), which, name};
      r.queued.pop_front();
      --l.queued;
      ++r.running;
      ++l.running;
      // Its turn is over: it waits behind every other remote for its next one.
      if (!r.queued.empty()) l.turns.push_back(std::move(name));
      return true;
    }
  }
  return false;
}

void StreamWorkers::grow_locked() {
  const size_t most =
      members_.cap + strangers_.cap + std::max<size_t>(shares_.long_lived_threads, 1);
  // One thread is started at a time; work calls this again after taking a job, so a burst grows
  // the pool step by step.
  if (spare_ > 0 || threads_ >= most) return;
  if (!runnable_locked(members_) && !runnable_locked(strangers_)) return;
  // When no thread can be had, the job waits for one of the running threads.
  if (group_.start(thread_name_, [this] { work(); })) {
    // The new thread first waits for mu_, held here, so both counts are raised before it can take
    // a job.
    ++threads_;
    ++spare_;
  }
}

void StreamWorkers::finish_locked(StreamSlot& slot) {
  // A moved job gave its lane place back when it moved, so only the long-lived counts drop here.
  if (slot.long_lived_) {
    --long_lived_;
    auto it = long_lived_by_remote_.find(slot.remote_);
    if (--it->second == 0) long_lived_by_remote_.erase(it);
    return;
  }
  Lane& l = lane(slot.lane_);
  --l.running;
  auto it = l.remotes.find(slot.remote_);
  if (--it->second.running == 0 && it->second.queued.empty()) l.remotes.erase(it);
}

LongLivedMove StreamWorkers::become_long_lived(StreamSlot& slot) {
  MutexLock lock(mu_);
  if (slot.long_lived_) return LongLivedMove::Moved;
  size_t& mine = long_lived_by_remote_[slot.remote_];
  const bool remote_full = mine >= std::max<size_t>(shares_.long_lived_per_remote, 1);
  if (remote_full || long_lived_ >= std::max<size_t>(shares_.long_lived_threads, 1)) {
    // The lookup above may have created this entry; a refused remote holding nothing must not
    // leave it behind.
    if (mine == 0) long_lived_by_remote_.erase(slot.remote_);
    return remote_full ? LongLivedMove::RemoteFull : LongLivedMove::DaemonFull;
  }
  ++mine;
  ++long_lived_;
  // Must run before the flag is set, or finish_locked would take the long-lived branch and undo
  // the two increments above.
  finish_locked(slot);  // its place in the lane goes to the next stream
  slot.long_lived_ = true;
  grow_locked();
  wake_.notify_one();
  return LongLivedMove::Moved;
}

void StreamWorkers::work() {
  MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock.native(), [&]() REQUIRES(mu_) {
      return stopping_ || runnable_locked(members_) || runnable_locked(strangers_);
    });
    if (stopping_) return;
    Taken taken;
    if (!take_locked(taken)) continue;
    --spare_;
    grow_locked();  // more may be runnable than threads are free
    StreamSlot slot(*this, taken.lane, std::move(taken.remote));
    active_.insert(&slot);
    // The job runs unlocked, so other threads can work and the job itself can call
    // become_long_lived, which takes mu_.
    lock.unlock();
    try {
      taken.job(slot);
    } catch (...) {
      // The job's own failure is its outcome to report; the thread serves on.
    }
    lock.lock();
    active_.erase(&slot);
    finish_locked(slot);
    ++spare_;
  }
}

void StreamWorkers::shutdown() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (Lane* l : {&members_, &strangers_}) {
      l->turns.clear();
      // Only the queues are emptied: finish_locked still looks up the entries of running jobs.
      // With turns empty, a job that moves to the long-lived share during shutdown starts no
      // thread.
      for (auto& [name, remote] : l->remotes) remote.queued.clear();
      l->queued = 0;
    }
    // work removes a slot from active_ under this same lock before destroying it, so each pointer
    // here is still valid.
    for (StreamSlot* slot : active_) slot->cancel().cancel();
  }
  wake_.notify_all();
  // Joined without the lock, which the finishing threads need to leave work.
  group_.join_all();
  MutexLock lock(mu_);
  threads_ = 0;
  spare_ = 0;
}

StreamWorkers::Counts StreamWorkers::counts() const {
  MutexLock lock(mu_);
  Counts c;
  c.running = members_.running + strangers_.running + long_lived_;
  c.long_lived = long_lived_;
  for (const Lane* l : {&members_, &strangers_})
    for (const auto& [name, remote] : l->remotes) c.queued += remote.queued.size();
  c.threads = threads_;
  return c;
}

}  // namespace qel::daemon
