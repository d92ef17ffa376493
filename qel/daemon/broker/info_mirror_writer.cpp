/*
 * Setters fold each new value into a per-endpoint entry under mu_, and one thread takes the whole
 * map at a time and hands it to the inner mirror with the lock released. running_ decides who
 * writes: while it is true the thread does, and once the thread has found nothing left after
 * stop(), callers write for themselves.
 */
#include "qel/daemon/broker/info_mirror_writer.hpp"

#include <pthread.h>

#include <system_error>

namespace qel::daemon {

std::shared_ptr<InfoMirrorWriter> InfoMirrorWriter::start(std::shared_ptr<InfoMirror> inner) {
  std::shared_ptr<InfoMirrorWriter> writer(new InfoMirrorWriter(std::move(inner)));
  {
    // Nobody else sees the writer yet: the lock only states what running_ is guarded by.
    MutexLock lock(writer->mu_);
    writer->running_ = true;
  }
  try {
    writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
  } catch (const std::system_error&) {
    // The destructor still runs stop() here, which skips the join because thread_ never started.
    return nullptr;
  }
  pthread_setname_np(writer->thread_.native_handle(), "info-mirror");
  return writer;
}

InfoMirrorWriter::~InfoMirrorWriter() {
  stop();
}

void InfoMirrorWriter::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void InfoMirrorWriter::note(std::string_view endpoint,
                            const std::function<void(Pending&)>& change) {
  {
    MutexLock lock(mu_);
    if (running_) {
      auto it = pending_.find(endpoint);
      if (it == pending_.end()) it = pending_.emplace(std::string(endpoint), Pending{}).first;
      // Runs under mu_, so a later value overwrites one not yet taken: viewer counts 3 and then 4
      // noted before the next batch give one write, of 4.
      change(it->second);
      wake_.notify_one();
      return;
    }
  }
  Pending now;
  change(now);
  write(std::string(endpoint), now);
}

void InfoMirrorWriter::set_driven_by(std::string_view endpoint,
                                     const std::optional<std::string>& by) {
  note(endpoint, [&](Pending& p) { p.driven_by = by; });
}

void InfoMirrorWriter::set_viewer_count(std::string_view endpoint, uint32_t count) {
  note(endpoint, [&](Pending& p) { p.viewer_count = count; });
}

void InfoMirrorWriter::set_input_backpressure(std::string_view endpoint, bool on) {
  note(endpoint, [&](Pending& p) { p.backpressure = on; });
}

void InfoMirrorWriter::run() {
  MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock.native(), [&]() REQUIRES(mu_) { return stopping_ || !pending_.empty(); });
    // Tests the map, not stopping_, so a stop still drains what was noted before the thread ends.
    if (pending_.empty()) {
      running_ = false;  // stopping, and everything noted is written: callers write from now on
      return;
    }
    auto batch = std::move(pending_);
    pending_.clear();
    // Writing unlocked lets note() return while the inner mirror is slow; what it adds meanwhile
    // makes the next batch.
    lock.unlock();
    for (const auto& [endpoint, pending] : batch) write(endpoint, pending);
    lock.lock();
  }
}

void InfoMirrorWriter::write(const std::string& endpoint, const Pending& pending) {
  // The outer optional says whether the field was noted; an empty inner one is itself a value and
  // is passed on.
  if (pending.driven_by) inner_->set_driven_by(endpoint, *pending.driven_by);
  if (pending.viewer_count) inner_->set_viewer_count(endpoint, *pending.viewer_count);
  if (pending.backpressure) inner_->set_input_backpressure(endpoint, *pending.backpressure);
}

}  // namespace qel::daemon
