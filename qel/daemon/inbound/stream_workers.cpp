#include "qel/daemon/inbound/stream_workers.hpp"

#include <algorithm>

namespace qel::daemon {

// ---- CancelScope ---------------------------------------------------------------------------

CancelScope::Hold::~Hold() {
  if (scope_) scope_->release(id_);
}

CancelScope::Hold CancelScope::hold(const BrainConn& link) {
  std::lock_guard lock(mu_);
  if (cancelled_) {
    link.canceller().cancel();
    return {};
  }
  const uint64_t id = next_id_++;
  links_.emplace_back(id, link.canceller());
  return Hold(this, id);
}

void CancelScope::release(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(links_, [&](const auto& held) { return held.first == id; });
}

void CancelScope::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (const auto& [id, canceller] : links_) canceller.cancel();
}

bool CancelScope::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// ---- StreamWorkers -------------------------------------------------------------------------

StreamWorkers::StreamWorkers(size_t cap, std::string thread_name)
    : cap_(std::max<size_t>(cap, 1)), thread_name_(std::move(thread_name)) {}

StreamWorkers::~StreamWorkers() {
  shutdown();
}

void StreamWorkers::submit(Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // When no thread can be had, the job waits for one of the running threads.
  if (queue_.size() > idle_ && threads_ < cap_ && group_.start(thread_name_, [this] { work(); }))
    ++threads_;
  wake_.notify_one();
}

void StreamWorkers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    CancelScope scope;
    active_.insert(&scope);
    lock.unlock();
    try {
      job(scope);
    } catch (...) {
      // The job's own failure is its outcome to report; the thread serves on.
    }
    lock.lock();
    active_.erase(&scope);
  }
}

void StreamWorkers::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    for (CancelScope* scope : active_) scope->cancel();
  }
  wake_.notify_all();
  group_.join_all();
  std::lock_guard lock(mu_);
  threads_ = 0;
}

StreamWorkers::Counts StreamWorkers::counts() const {
  std::lock_guard lock(mu_);
  return {active_.size(), queue_.size(), threads_};
}

}  // namespace qel::daemon
