#include "qel/net/host/stream_buffer.hpp"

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
  std::lock_guard lock(mu_);
  subscriber_ = std::move(subscriber);
  for (const auto& chunk : chunks_)
    if (chunk.seq >= from_seq) subscriber_->deliver(chunk);
  handed_next_ = next_seq_;
  if (finished_) {
    subscriber_->deliver(NetStreamEnd{stream_id_, next_seq_});
    end_handed_ = true;
  }
}

void StreamBuffer::detach(const Subscriber& subscriber) {
  std::lock_guard lock(mu_);
  if (subscriber_ == subscriber) subscriber_.reset();
}

uint64_t StreamBuffer::next_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_;
}

bool StreamBuffer::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

StreamBuffer::Delivery StreamBuffer::delivery() const {
  std::lock_guard lock(mu_);
  const bool read_and_left = next_seq_ > 0 && handed_next_ == next_seq_ && !subscriber_;
  return {next_seq_, finished_, subscriber_ != nullptr,
          finished_ && (end_handed_ || read_and_left)};
}

}  // namespace qel::net
