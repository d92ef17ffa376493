#include "qel/daemon/inbound/stream_workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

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
  if (queue_.size() > idle_ && threads_.size() < cap_) {
    try {
      threads_.emplace_back([this] { work(); });
      pthread_setname_np(threads_.back().native_handle(), thread_name_.substr(0, 15).c_str());
    } catch (const std::system_error&) {
      // No thread to spare: the job waits for one of the running threads.
    }
  }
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    for (CancelScope* scope : active_) scope->cancel();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

StreamWorkers::Counts StreamWorkers::counts() const {
  std::lock_guard lock(mu_);
  return {active_.size(), queue_.size(), threads_.size()};
}

}  // namespace qel::daemon
