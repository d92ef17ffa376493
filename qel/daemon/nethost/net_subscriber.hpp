#pragma once
// The network host's events for one brain connection. The host hands events over on its own
// threads, with its locks held, so they are queued here and written to the connection by a
// thread of the queue's own (owned by the subscriber table): a brain that stops reading stalls
// nobody but itself.

#include <map>
#include <memory>
#include <mutex>

#include "qel/base/logger.hpp"
#include "qel/base/mutex.hpp"
#include "qel/base/thread_group.hpp"
#include "qel/daemon/protocol/conn_writer.hpp"
#include "qel/net/host/net_events.hpp"

namespace qel::daemon {

class WriterQueue final : public net::NetSubscriber {
 public:
  // Stream data queued and not yet written is capped: beyond it further chunks are dropped
  // (the client sees the gap in the numbers and can subscribe again from the stream's buffer).
  // Streams stop feeding a queue long before (the host's pause mark), so this is a backstop.
  // Ends of streams and presence events are always queued.
  static constexpr size_t kMaxQueuedBytes = 64u << 20;
  // Streams paused because this queue held too much read again once it holds no more than
  // this.
  static constexpr size_t kResumeBytes = 4u << 20;

  // None when no thread could be started.
  static std::shared_ptr<WriterQueue> start(ThreadGroup& threads, ConnWriterRef writer,
                                            LoggerPtr logger);
  // What is queued is still written; then the thread ends.
  ~WriterQueue() override;
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  void deliver(const net::NetHostEvent& event) override;
  size_t backlog_bytes() const override;
  void when_drained(uint64_t stream_id, std::function<void()> resume) override;

  struct State;

 private:
  explicit WriterQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// One queue per brain connection, shared by all of its subscriptions, so its events keep the
// order in which the host produced them. Queues are kept alive by the host's subscriptions only.
class SubscriberTable {
 public:
  // The queues log the data they drop ("NET_SUBSCRIBER_BEHIND") through `logger`.
  explicit SubscriberTable(LoggerPtr logger) : logger_(std::move(logger)) {}
  // Joins the queues' threads: every queue must be gone and its connection writable or closed.
  ~SubscriberTable() = default;

  net::Subscriber for_writer(const ConnWriterRef& writer);
  // None when the connection holds no subscription.
  net::Subscriber find(const ConnWriter* writer);

 private:
  ThreadGroup threads_;  // declared first: joined last
  const LoggerPtr logger_;
  Mutex mu_;
  std::map<const ConnWriter*, std::weak_ptr<WriterQueue>> queues_ GUARDED_BY(mu_);
};

}  // namespace qel::daemon
