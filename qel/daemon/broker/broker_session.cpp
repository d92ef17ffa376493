/*
 * Numbers a session's output, keeps the recent chunks in a ring and offers each one to the viewers
 * and the controller without blocking. A new subscriber gets a forwarder thread that starts with a
 * copy of the ring's backlog and then reads its channel; since both are set up under the same lock
 * as output, no chunk falls between them or arrives twice. Dropping a slot closes its channel,
 * which is how a forwarder learns to finish. A controller is not dropped inside the fan-out: the
 * caller gets a verdict and a generation to pass to clear_controller_if.
 */
#include "qel/daemon/broker/broker_session.hpp"

#include <algorithm>

#include "qel/daemon/broker/forwarders.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/output_frame.hpp"

namespace qel::daemon {

BrokerSession::BrokerSession(uint64_t id, uint64_t ring_cap, std::string endpoint, uint16_t rows,
                             uint16_t cols, std::shared_ptr<InfoMirror> mirror,
                             std::shared_ptr<const Clock> clock, ThreadGroup& threads)
    : id_(id),
      ring_cap_(ring_cap),
      endpoint_(std::move(endpoint)),
      mirror_(std::move(mirror)),
      clock_(std::move(clock)),
      threads_(threads),
      rows_(rows),
      cols_(cols),
      counters_(std::make_shared<SessionCounters>()) {}

std::pair<bool, uint64_t> BrokerSession::push_output(std::shared_ptr<const std::string> bytes) {
  const uint64_t seq = next_seq_;
  next_seq_ = saturating_next(seq);
  // The view stays valid after the pointer moves into the ring, since the string itself does not
  // move. Trimming drops the oldest chunks, so even a cap of 1 keeps this one.
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()),
                                      bytes->size());
  if (ring_cap_ > 0) {
    ring_.emplace_back(seq, std::move(bytes));
    while (ring_.size() > ring_cap_) ring_.pop_front();
  }
  // With nobody attached no frame is built; the chunk is still numbered and kept for later
  // subscribers.
  if (viewers_.empty() && !controller_) return {false, 0};
  return fan_out(output_frame(id_, seq, view), seq);
}

void BrokerSession::evict(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    auto it = viewers_.find(id);
    if (it == viewers_.end()) continue;
    // The flag must be set before the erase: closing the channel can wake the forwarder at once,
    // and it has to find the flag already there.
    it->second.evicted->store(true, std::memory_order_release);
    viewers_.erase(it);  // closes the channel: the forwarder finishes and announces it
  }
  if (!ids.empty()) write_viewer_count();
}

// A viewer is evicted at its first refused frame, while a controller with a full queue is given
// time. Failed ids are collected first because evict erases from the map being walked.
std::pair<bool, uint64_t> BrokerSession::fan_out(const Frame& frame, uint64_t seq) {
  std::vector<uint64_t> failed;
  for (auto& [id, slot] : viewers_)
    if (slot.sender.try_send(frame) != SendResult::Accepted) failed.push_back(id);
  evict(failed);

  const uint64_t now = clock_->now_ms();
  const uint64_t generation = counters_->controller_generation.load(std::memory_order_acquire);
  bool drop = false;
  if (controller_) {
    switch (controller_->sender.try_send(ControllerItem{frame, seq})) {
      case SendResult::Accepted:
        controller_->last_accept_ms = now;
        break;
      case SendResult::Closed:
        drop = true;
        break;
      case SendResult::Full:
        // With the last accept at 10000 ms, a full queue is tolerated at 14999 and gives a drop at
        // 15000. The first comparison keeps a clock that stepped back from wrapping the unsigned
        // difference into a huge stall.
        drop = now >= controller_->last_accept_ms &&
               now - controller_->last_accept_ms >= kControllerStallMs;
        break;
    }
  }
  return {drop, generation};
}

// from_seq is inclusive. Chunks already trimmed from the ring are left out without notice, and the
// copies share the bytes with the ring.
std::vector<Chunk> BrokerSession::backlog_from(uint64_t from_seq) const {
  std::vector<Chunk> out;
  for (const auto& chunk : ring_)
    if (chunk.first >= from_seq) out.push_back(chunk);
  return out;
}

SubscribeOutcome BrokerSession::subscribe(const ConnWriterRef& writer, uint64_t from_seq,
                                          AttachIntent intent,
                                          const std::optional<std::string>& by) {
  if (intent == AttachIntent::Viewer) {
    if (viewers_.size() >= kViewerCap) return SubscribeBusyControlled{"viewer cap reached"};
    add_viewer(writer, from_seq);
    write_viewer_count();
    return SubscribeViewer{};
  }
  if (!controller_) {
    install_controller(writer, by, from_seq);
    return SubscribeController{};
  }
  const auto& held = controller_->by;
  // Also true when both are unnamed, so past this point at most one side lacks a name. The
  // newcomer replaces the old controller, as in a reconnect.
  if (by == held) {
    install_controller(writer, by, from_seq);
    return SubscribeController{};
  }
  // An unnamed caller cannot displace a named controller and becomes a viewer instead; the viewer
  // cap is not applied on this path.
  if (!by) {
    add_viewer(writer, from_seq);
    write_viewer_count();
    return SubscribeViewer{};
  }
  if (!held) {
    install_controller(writer, by, from_seq);
    return SubscribeController{};
  }
  // The notice must be queued before install_controller resets the old slot and closes its
  // channel. If that queue is full, the notice is lost and the takeover goes ahead.
  if (intent == AttachIntent::Take) {
    (void)controller_->sender.try_send(
        ControllerItem{make_frame(displaced_event_envelope(id_, *by)), std::nullopt});
    install_controller(writer, by, from_seq);
    return SubscribeTookControl{};
  }
  return SubscribeBusyControlled{*held};
}

void BrokerSession::add_viewer(const ConnWriterRef& writer, uint64_t from_seq) {
  const uint64_t viewer_id = next_viewer_id_;
  next_viewer_id_ = saturating_next(viewer_id);
  auto [tx, rx] = make_channel<Frame>(kViewerChannelCap);
  // An ended session only hands out what it has: the queue closes behind the exit frame.
  if (exit_frame_) (void)tx.try_send(*exit_frame_);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  if (!start_viewer_forwarder(threads_, id_, writer,
                              make_frame(size_event_envelope(id_, rows_, cols_)),
                              backlog_from(from_seq), std::move(rx), evicted))
    return;  // no thread to feed it: the viewer is not added
  // Returning destroys the sender, which closes the channel; the forwarder still has the backlog
  // and any exit frame to write.
  if (ended_) return;
  viewers_.insert_or_assign(viewer_id, ViewerSlot{std::move(tx), writer, std::move(evicted)});
}

void BrokerSession::install_controller(const ConnWriterRef& writer,
                                       const std::optional<std::string>& by, uint64_t from_seq) {
  controller_.reset();
  // fetch_add returns the old value, so the one is added again: a counter at 4 becomes 5 and this
  // controller is generation 5. A verdict reached on generation 4 can then no longer clear it.
  const uint64_t generation =
      counters_->controller_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto [tx, rx] = make_channel<ControllerItem>(kControllerChannelCap);
  if (exit_frame_) (void)tx.try_send(ControllerItem{*exit_frame_, std::nullopt});
  // Without a thread the controller is still installed; it takes nothing and is dropped as a
  // stalled one.
  (void)start_controller_forwarder(threads_, id_, writer, backlog_from(from_seq), std::move(rx),
                                   counters_, generation);
  if (ended_) return;
  // Starting the stall clock at the present gives a new controller the full allowance before its
  // first accepted frame.
  controller_ = ControllerSlot{std::move(tx), writer, by, clock_->now_ms()};
  write_driven_by();
}

// The first call decides the exit frame and later ones do nothing. Full viewers are evicted before
// the map is cleared, so that their flags are set.
void BrokerSession::end(std::optional<Frame> exit_frame) {
  if (ended_) return;
  ended_ = true;
  exit_frame_ = std::move(exit_frame);
  std::vector<uint64_t> full;
  for (auto& [id, slot] : viewers_)
    if (exit_frame_ && slot.sender.try_send(*exit_frame_) == SendResult::Full) full.push_back(id);
  evict(full);
  viewers_.clear();  // the rest close with their exit frame queued, and announce no eviction
  if (controller_ && exit_frame_)
    (void)controller_->sender.try_send(ControllerItem{*exit_frame_, std::nullopt});
  controller_.reset();
}

void BrokerSession::clear_controller() {
  if (!controller_) return;
  controller_.reset();
  write_driven_by();
}

void BrokerSession::clear_controller_if(uint64_t generation) {
  if (counters_->controller_generation.load(std::memory_order_acquire) == generation)
    clear_controller();
}

// The size is stored even with no viewers, because add_viewer sends it to each later one. The
// controller is not sent this event.
void BrokerSession::apply_size(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  Frame frame = make_frame(size_event_envelope(id_, rows, cols));
  std::vector<uint64_t> failed;
  for (auto& [id, slot] : viewers_)
    if (slot.sender.try_send(frame) != SendResult::Accepted) failed.push_back(id);
  evict(failed);
}

// Removes whatever the connection holds here, as controller and as viewer, matching by writer
// address. The evicted flag stays unset, since leaving is not an eviction.
void BrokerSession::leave(const ConnWriter* writer) {
  if (is_controller(writer)) clear_controller();
  std::size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& kv) { return kv.second.writer.get() == writer; });
  if (viewers_.size() != before) write_viewer_count();
}

bool BrokerSession::is_controller(const ConnWriter* writer) const {
  return controller_ && controller_->writer.get() == writer;
}

// Empty both without a controller and with an unnamed one; use is_controller to test a particular
// connection.
std::optional<std::string> BrokerSession::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

std::vector<ConnWriterRef> BrokerSession::subscriber_writers() const {
  std::vector<ConnWriterRef> out;
  if (controller_) out.push_back(controller_->writer);
  for (const auto& [id, slot] : viewers_) out.push_back(slot.writer);
  return out;
}

// Sessions without an endpoint name or a mirror have nothing to publish. The value is read from
// the current slot, so call this after changing it.
void BrokerSession::write_driven_by() {
  if (endpoint_.empty() || !mirror_) return;
  mirror_->set_driven_by(endpoint_, controller_by());
}

void BrokerSession::write_viewer_count() {
  if (endpoint_.empty() || !mirror_) return;
  mirror_->set_viewer_count(endpoint_, static_cast<uint32_t>(viewers_.size()));
}

}  // namespace qel::daemon
