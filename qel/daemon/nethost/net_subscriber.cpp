#include "qel/daemon/nethost/net_subscriber.hpp"

#include <map>
#include <utility>

#include "qel/base/channel.hpp"
#include "qel/base/mutex.hpp"
#include "qel/daemon/protocol/msg_net_stream.hpp"

namespace qel::daemon {
namespace {

size_t data_size(const net::NetHostEvent& event) {
  const auto* chunk = std::get_if<net::NetStreamChunk>(&event);
  return chunk ? chunk->data.size() : 0;
}

Envelope to_envelope(const net::NetHostEvent& event) {
  if (const auto* p = std::get_if<net::NetPresenceEvent>(&event))
    return net_presence_event_envelope(
        NetPresenceEvent{p->seq, p->kind, p->conn_id, p->remote_id_hex});
  if (const auto* c = std::get_if<net::NetStreamChunk>(&event))
    return net_stream_data_envelope(c->stream_id, c->seq, c->data);
  const auto& end = std::get<net::NetStreamEnd>(event);
  return net_stream_eof_envelope(end.stream_id, end.next_seq);
}

}  // namespace

struct WriterQueue::State {
  ConnWriterRef writer;
  LoggerPtr logger;
  Mutex mu;  // serialises deliveries, so the cap and the order hold together
  Sender<net::NetHostEvent> events GUARDED_BY(mu);
  size_t queued_bytes GUARDED_BY(mu) = 0;  // stream data handed over and not yet taken
  bool dropping GUARDED_BY(mu) = false;    // reported once per run of dropped chunks
  // The resumes of the streams paused for this queue, by stream id.
  std::map<uint64_t, std::function<void()>> drained GUARDED_BY(mu);

  // The resumes to call now, taken out, once the queue has drained far enough.
  std::map<uint64_t, std::function<void()>> take_drained_locked() REQUIRES(mu) {
    if (drained.empty() || queued_bytes > kResumeBytes) return {};
    return std::exchange(drained, {});
  }

  void run(Receiver<net::NetHostEvent>& queued) {
    while (auto event = queued.recv()) {
      std::map<uint64_t, std::function<void()>> resumes;
      {
        MutexLock lock(mu);
        queued_bytes -= data_size(*event);
        resumes = take_drained_locked();
      }
      for (auto& [stream_id, resume] : resumes) resume();
      // A failed write loses that event for this subscriber only.
      (void)writer->write(to_envelope(*event));
    }
  }
};

std::shared_ptr<WriterQueue> WriterQueue::start(ThreadGroup& threads, ConnWriterRef writer,
                                                LoggerPtr logger) {
  auto state = std::make_shared<State>();
  state->writer = std::move(writer);
  state->logger = or_stderr(std::move(logger));
  auto [tx, rx] = make_channel<net::NetHostEvent>(0);
  {
    // Nobody else sees the state yet: the lock only states what `events` is guarded by.
    MutexLock lock(state->mu);
    state->events = std::move(tx);
  }
  auto queued = std::make_shared<Receiver<net::NetHostEvent>>(std::move(rx));
  // Its own thread: it may be blocked on a brain that stopped reading, which must hold up
  // nobody. It ends once the queue is gone and what was queued is written.
  if (!threads.start("net-subscriber", [state, queued] { state->run(*queued); })) return nullptr;
  return std::shared_ptr<WriterQueue>(new WriterQueue(std::move(state)));
}

WriterQueue::~WriterQueue() {
  std::map<uint64_t, std::function<void()>> resumes;
  {
    MutexLock lock(state_->mu);
    state_->events = Sender<net::NetHostEvent>();
    resumes = std::exchange(state_->drained, {});
  }
  // Streams paused for this queue read on, for whoever subscribes next.
  for (auto& [stream_id, resume] : resumes) resume();
}

size_t WriterQueue::backlog_bytes() const {
  MutexLock lock(state_->mu);
  return state_->queued_bytes;
}

void WriterQueue::when_drained(uint64_t stream_id, std::function<void()> resume) {
  std::map<uint64_t, std::function<void()>> resumes;
  {
    MutexLock lock(state_->mu);
    state_->drained[stream_id] = std::move(resume);
    resumes = state_->take_drained_locked();
  }
  for (auto& [id, ready] : resumes) ready();
}

void WriterQueue::deliver(const net::NetHostEvent& event) {
  const size_t size = data_size(event);
  MutexLock lock(state_->mu);
  if (size != 0 && state_->queued_bytes + size > kMaxQueuedBytes) {
    if (!state_->dropping)
      state_->logger->line(
          "NET_SUBSCRIBER_BEHIND: stream data dropped for a brain that is not reading");
    state_->dropping = true;
    return;
  }
  state_->dropping = false;
  if (state_->events.try_send(event) == SendResult::Accepted) state_->queued_bytes += size;
}

net::Subscriber SubscriberTable::for_writer(const ConnWriterRef& writer) {
  MutexLock lock(mu_);
  for (auto it = queues_.begin(); it != queues_.end();)
    it = it->second.expired() ? queues_.erase(it) : std::next(it);
  auto& slot = queues_[writer.get()];
  if (auto live = slot.lock()) return live;
  auto fresh = WriterQueue::start(threads_, writer, logger_);
  slot = fresh;
  return fresh;
}

net::Subscriber SubscriberTable::find(const ConnWriter* writer) {
  MutexLock lock(mu_);
  auto it = queues_.find(writer);
  if (it == queues_.end()) return nullptr;
  return it->second.lock();
}

}  // namespace qel::daemon
