#include "qel/net/host/stream_buffer.hpp"

namespace qel::net {

void StreamBuffer::push(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  NetStreamChunk chunk{stream_id_, next_seq_++, std::move(bytes)};
  if (subscriber_) subscriber_->deliver(chunk);
  chunks_.push_back(std::move(chunk));
  while (chunks_.size() > kCap) chunks_.pop_front();
}

void StreamBuffer::finish() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (subscriber_) subscriber_->deliver(NetStreamEnd{stream_id_, next_seq_});
}

void StreamBuffer::attach(Subscriber subscriber, uint64_t from_seq) {
  std::lock_guard lock(mu_);
  subscriber_ = std::move(subscriber);
  for (const auto& chunk : chunks_)
    if (chunk.seq >= from_seq) subscriber_->deliver(chunk);
  if (finished_) subscriber_->deliver(NetStreamEnd{stream_id_, next_seq_});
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

}  // namespace qel::net
