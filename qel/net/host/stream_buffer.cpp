#include "qel/net/host/stream_buffer.hpp"

#include <condition_variable>
#include <utility>

namespace qel::net {
namespace {

void call_all(UnreadBudget::Resumes& resumes) {
  for (auto& resume : resumes) resume();
}

}  // namespace

StreamBuffer::~StreamBuffer() {
  UnreadBudget::Resumes resumes;
  for (const auto& budget : budgets_) {
    auto made = budget->give_back(unread_cost_);
    resumes.insert(resumes.end(), std::make_move_iterator(made.begin()),
                   std::make_move_iterator(made.end()));
  }
  call_all(resumes);
}

UnreadBudget::Resumes StreamBuffer::hand_all_locked() {
  UnreadBudget::Resumes resumes;
  handed_next_ = next_seq_;
  if (unread_cost_ == 0) return resumes;
  for (const auto& budget : budgets_) {
    auto made = budget->give_back(unread_cost_);
    resumes.insert(resumes.end(), std::make_move_iterator(made.begin()),
                   std::make_move_iterator(made.end()));
  }
  unread_cost_ = 0;
  return resumes;
}

void StreamBuffer::trim_locked() {
  while (!chunks_.empty() && chunks_.front().seq < handed_next_ &&
         held_cost_ - unread_cost_ > limits_.replay_bytes) {
    held_bytes_ -= chunks_.front().data.size();
    held_cost_ -= cost(chunks_.front());
    chunks_.pop_front();
  }
}

uint64_t StreamBuffer::push(std::vector<uint8_t> bytes) {
  UnreadBudget::Resumes resumes;  // called after the lock
  uint64_t seq;
  {
    MutexLock lock(mu_);
    seq = next_seq_++;
    NetStreamChunk chunk{stream_id_, seq, std::move(bytes)};
    const size_t n = cost(chunk);
    held_bytes_ += chunk.data.size();
    held_cost_ += n;
    if (subscriber_) {
      subscriber_->deliver(chunk);
      handed_next_ = next_seq_;
    } else {
      unread_cost_ += n;
      for (const auto& budget : budgets_) budget->take(n);
    }
    chunks_.push_back(std::move(chunk));
    resumes = drop_oldest_locked();
    trim_locked();
  }
  call_all(resumes);
  return seq;
}

UnreadBudget::Resumes StreamBuffer::drop_oldest_locked() {
  UnreadBudget::Resumes resumes;
  size_t unread_dropped = 0;
  while (chunks_.size() > kChunkCap) {
    const NetStreamChunk& oldest = chunks_.front();
    held_bytes_ -= oldest.data.size();
    held_cost_ -= cost(oldest);
    if (oldest.seq >= handed_next_) {
      // Nobody had it and nobody will: its number counts as passed over.
      unread_dropped += cost(oldest);
      handed_next_ = oldest.seq + 1;
    }
    chunks_.pop_front();
  }
  if (unread_dropped == 0) return resumes;
  unread_cost_ -= unread_dropped;
  for (const auto& budget : budgets_) {
    auto made = budget->give_back(unread_dropped);
    resumes.insert(resumes.end(), std::make_move_iterator(made.begin()),
                   std::make_move_iterator(made.end()));
  }
  return resumes;
}

void StreamBuffer::finish() {
  {
    MutexLock lock(mu_);
    if (finished_) return;
    finished_ = true;
    if (subscriber_) {
      subscriber_->deliver(NetStreamEnd{stream_id_, next_seq_});
      end_handed_ = true;
    }
  }
  if (on_change_) on_change_();
}

void StreamBuffer::attach(Subscriber subscriber, uint64_t from_seq) {
  Subscriber replaced;  // let go after the lock: its end may resume this stream's reading
  UnreadBudget::Resumes resumes;
  {
    MutexLock lock(mu_);
    replaced = std::exchange(subscriber_, std::move(subscriber));
    followed_ = true;
    for (const auto& chunk : chunks_)
      if (chunk.seq >= from_seq) subscriber_->deliver(chunk);
    resumes = hand_all_locked();
    trim_locked();
    if (finished_) {
      subscriber_->deliver(NetStreamEnd{stream_id_, next_seq_});
      end_handed_ = true;
    }
  }
  call_all(resumes);
  // A reader paused for the one replaced, or for what was unread, reads on for this one.
  paused_->wake();
  if (on_change_) on_change_();
}

void StreamBuffer::detach(const Subscriber& subscriber) {
  Subscriber left;  // let go after the lock, as in attach
  {
    MutexLock lock(mu_);
    if (subscriber_ == subscriber) left = std::exchange(subscriber_, nullptr);
  }
  // A reader paused for the one that left reads on (as far as its budgets allow).
  if (!left) return;
  paused_->wake();
  if (on_change_) on_change_();
}

uint64_t StreamBuffer::next_seq() const {
  MutexLock lock(mu_);
  return next_seq_;
}

bool StreamBuffer::congested() const {
  MutexLock lock(mu_);
  return subscriber_ && subscriber_->backlog_bytes() >= limits_.pause_bytes;
}

bool StreamBuffer::full() const {
  {
    MutexLock lock(mu_);
    if (unread_cost_ >= limits_.unread_bytes) return true;
  }
  for (const auto& budget : budgets_)
    if (!budget->has_room()) return true;
  return false;
}

void StreamBuffer::PausedReader::wake() {
  std::function<void()> fn;
  {
    MutexLock lock(mu);
    fn = std::exchange(resume, {});
  }
  if (fn) fn();
}

void StreamBuffer::resume_when_room(std::function<void()> resume) {
  // Kept before anything is looked at, so that whatever clears from now on wakes it. Only what
  // holds the stream back is asked to wake it (a hook asked about a condition that holds already
  // would wake it at once, for nothing); each may, and only the first does anything.
  {
    MutexLock lock(paused_->mu);
    paused_->resume = std::move(resume);
  }
  auto wake = [paused = paused_] { paused->wake(); };
  Subscriber subscriber;
  {
    MutexLock lock(mu_);
    subscriber = subscriber_;
  }
  if (subscriber && subscriber->backlog_bytes() >= limits_.pause_bytes)
    subscriber->when_drained(stream_id_, wake);
  for (const auto& budget : budgets_)
    if (!budget->has_room()) budget->when_room(stream_id_, wake);
  // A subscriber that takes what is unread wakes it as it attaches.
  if (!must_pause()) paused_->wake();
}

bool StreamBuffer::wait_for_room(std::chrono::steady_clock::time_point deadline) {
  struct Gate {
    Mutex mu;
    std::condition_variable cv;
    bool open GUARDED_BY(mu) = false;
  };
  while (must_pause()) {
    auto gate = std::make_shared<Gate>();
    resume_when_room([gate] {
      {
        MutexLock lock(gate->mu);
        gate->open = true;
      }
      gate->cv.notify_all();
    });
    MutexLock lock(gate->mu);
    if (!gate->cv.wait_until(lock.native(), deadline,
                             [&]() REQUIRES(gate->mu) { return gate->open; }))
      return false;
  }
  return true;
}

bool StreamBuffer::finished() const {
  MutexLock lock(mu_);
  return finished_;
}

size_t StreamBuffer::held_bytes() const {
  MutexLock lock(mu_);
  return held_bytes_;
}

StreamBuffer::Delivery StreamBuffer::delivery() const {
  MutexLock lock(mu_);
  // A follower that left before a bare end (no byte at all) had all there was, as much as one
  // that left after the last chunk.
  const bool read_and_left = followed_ && handed_next_ == next_seq_ && !subscriber_;
  return {next_seq_, finished_, subscriber_ != nullptr, finished_ && (end_handed_ || read_and_left),
          followed_};
}

}  // namespace qel::net
