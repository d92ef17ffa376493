#include "qel/net/host/stream_buffer.hpp"

#include <condition_variable>
#include <utility>

namespace qel::net {

void StreamBuffer::push(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  NetStreamChunk chunk{stream_id_, next_seq_++, std::move(bytes)};
  if (subscriber_) {
    subscriber_->deliver(chunk);
    handed_next_ = next_seq_;
  }
  chunks_.push_back(std::move(chunk));
  while (chunks_.size() > kCap) chunks_.pop_front();
}

void StreamBuffer::finish() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (subscriber_) {
    subscriber_->deliver(NetStreamEnd{stream_id_, next_seq_});
    end_handed_ = true;
  }
}

void StreamBuffer::attach(Subscriber subscriber, uint64_t from_seq) {
  Subscriber replaced;  // let go after the lock: its end may resume this stream's reading
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(subscriber_, std::move(subscriber));
    changed = replaced != subscriber_;
    followed_ = true;
    for (const auto& chunk : chunks_)
      if (chunk.seq >= from_seq) subscriber_->deliver(chunk);
    handed_next_ = next_seq_;
    if (finished_) {
      subscriber_->deliver(NetStreamEnd{stream_id_, next_seq_});
      end_handed_ = true;
    }
  }
  // A reader paused for the one replaced waits on the new subscriber instead.
  if (changed) paused_->wake();
}

void StreamBuffer::detach(const Subscriber& subscriber) {
  Subscriber left;  // let go after the lock, as in attach
  {
    std::lock_guard lock(mu_);
    if (subscriber_ == subscriber) left = std::exchange(subscriber_, nullptr);
  }
  // With nobody subscribed the reader never waits.
  if (left) paused_->wake();
}

uint64_t StreamBuffer::next_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_;
}

bool StreamBuffer::congested() const {
  std::lock_guard lock(mu_);
  return subscriber_ && subscriber_->backlog_bytes() >= kPauseBytes;
}

void StreamBuffer::PausedReader::wake() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = std::exchange(resume, {});
  }
  if (fn) fn();
}

void StreamBuffer::resume_when_drained(std::function<void()> resume) {
  // Kept before the subscriber is looked at, so that a subscriber replaced in between wakes it.
  {
    std::lock_guard lock(paused_->mu);
    paused_->resume = std::move(resume);
  }
  Subscriber subscriber;
  {
    std::lock_guard lock(mu_);
    subscriber = subscriber_;
  }
  if (!subscriber) {
    paused_->wake();
    return;
  }
  subscriber->when_drained(stream_id_, [paused = paused_] { paused->wake(); });
}

bool StreamBuffer::wait_while_congested(std::chrono::steady_clock::time_point deadline) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  };
  while (congested()) {
    auto gate = std::make_shared<Gate>();
    resume_when_drained([gate] {
      {
        std::lock_guard lock(gate->mu);
        gate->open = true;
      }
      gate->cv.notify_all();
    });
    std::unique_lock lock(gate->mu);
    if (!gate->cv.wait_until(lock, deadline, [&] { return gate->open; })) return false;
  }
  return true;
}

bool StreamBuffer::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

StreamBuffer::Delivery StreamBuffer::delivery() const {
  std::lock_guard lock(mu_);
  // A follower that left before a bare end (no byte at all) had all there was, as much as one
  // that left after the last chunk.
  const bool read_and_left = followed_ && handed_next_ == next_seq_ && !subscriber_;
  return {next_seq_, finished_, subscriber_ != nullptr,
          finished_ && (end_handed_ || read_and_left)};
}

}  // namespace qel::net
