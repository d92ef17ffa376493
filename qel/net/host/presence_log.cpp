/*
 * Numbers events from 0 and keeps the newest 4096 for replay. Storing, replay and delivery share
 * one lock, so live events follow replayed ones in order; a subscriber must not call back into the
 * log from deliver.
 */
#include "qel/net/host/presence_log.hpp"

namespace qel::net {

void PresenceLog::push(std::string kind, uint64_t conn_id, std::string remote_id_hex) {
  std::lock_guard lock(mu_);
  NetPresenceEvent event{next_seq_++, std::move(kind), conn_id, std::move(remote_id_hex)};
  events_.push_back(event);
  while (events_.size() > kCap) events_.pop_front();
  if (subscriber_) subscriber_->deliver(event);
}

void PresenceLog::subscribe(Subscriber subscriber, uint64_t from_seq) {
  std::lock_guard lock(mu_);
  subscriber_ = std::move(subscriber);
  for (const auto& event : events_)
    if (event.seq >= from_seq) subscriber_->deliver(event);
}

void PresenceLog::unsubscribe(const Subscriber& subscriber) {
  std::lock_guard lock(mu_);
  // A subscriber already replaced leaves its successor attached.
  if (subscriber_ == subscriber) subscriber_.reset();
}

uint64_t PresenceLog::next_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_;
}

}  // namespace qel::net
