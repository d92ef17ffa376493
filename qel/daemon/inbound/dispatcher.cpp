#include "qel/daemon/inbound/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "qel/daemon/client/link_failure.hpp"
#include "qel/daemon/inbound/remote_member.hpp"
#include "qel/daemon/registry/registry_host.hpp"

namespace qel::daemon {

InboundDispatcher::InboundDispatcher(DispatchConfig config, InboundRoutes routes,
                                     std::shared_ptr<RegistryHost> registry, store::DataHome home)
    : config_(std::move(config)),
      routes_(std::move(routes)),
      registry_(std::move(registry)),
      home_(std::move(home)),
      self_(registry_ ? registry_->node_id() : std::string()),
      logger_(or_stderr(config_.logger)),
      members_(config_.members ? config_.members
                               : std::make_shared<RosterMembers>(home_, config_.roster, self_)),
      workers_(config_.shares, "qel-inbound") {}

InboundDispatcher::~InboundDispatcher() {
  shutdown();
}

void InboundDispatcher::shutdown() {
  workers_.shutdown();
}

IoStatus InboundDispatcher::run_dispatch(const std::atomic<bool>& stop) {
  BrainConn link = QEL_TRY(connect_broker_with_retry(config_.broker, config_.connect_retry));
  link.set_reply_timeout(config_.broker_timeout);
  // Refusals go on a link of their own: the broker's refusal of one (its stream went meanwhile)
  // must not read as the answer to a listing.
  BrainConn refusals = QEL_TRY(connect_broker_with_retry(config_.broker, config_.connect_retry));
  // Every stream that came after this mark has been handed to a lane or refused.
  uint64_t mark = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    // Only what came since the last look: however many streams the table holds, a tick costs
    // what is new.
    auto page = link.net_streams_since(mark, kListingPage);
    if (!page) {
      // A listing may outlast its deadline on a loaded machine: only a broker that is gone, or
      // one that answers with an error, ends the dispatch.
      IoError error = std::move(page).error();
      if (error.kind != IoKind::TimedOut) return Err{std::move(error)};
      if (auto fatal = broker_link_failure(error, link)) return Err{std::move(*fatal)};
      continue;
    }
    for (const NetStreamInfo& s : page->streams) {
      if (s.initiated_locally || s.next_seq == 0) continue;  // never listed as new
      const bool member = members_->is_self_or_member(s.remote_id_hex);
      const bool taken =
          workers_.try_submit(member ? StreamLane::Member : StreamLane::Stranger, s.remote_id_hex,
                              [this, id = s.stream_id, remote = s.remote_id_hex,
                               member](StreamSlot& slot) { serve(id, remote, member, slot); });
      if (taken) continue;
      // Its lane cannot serve it now, and it is not kept waiting without end: refused at once,
      // with the bare refusal (this side ends with no reply), which lets the network host drop
      // it and what it holds.
      refused_.fetch_add(1, std::memory_order_relaxed);
      QEL_TRY(refusals.net_stream_send(s.stream_id, {}, std::nullopt, true));
    }
    mark = page->last;
    // The broker's refusals of refusals (a stream gone meanwhile) are read and dropped, so that
    // they do not pile up. Each failed look took one frame; a link that ended gives none, and
    // ends the dispatch instead of being looked at again without end.
    while (!refusals.check_refused().ok() && !refusals.link_ended()) {
    }
    if (refusals.link_ended()) return Err{IoError::make(IoKind::BrokenPipe, "broker link ended")};
    // A full page leaves more to fetch at once.
    if (page->streams.size() < kListingPage) std::this_thread::sleep_for(config_.tick);
  }
  return {};
}

void InboundDispatcher::serve(uint64_t stream_id, const std::string& remote, bool member,
                              StreamSlot& slot) {
  DispatchOutcome outcome = handle_inbound_stream(stream_id, remote, member, &slot);
  if (!outcome.is_served())
    logger_->line("DISPATCH:" + std::to_string(stream_id) + ":" + outcome.debug_form());
}

DispatchOutcome InboundDispatcher::handle_inbound_stream(uint64_t stream_id,
                                                         const std::string& remote, bool member,
                                                         StreamSlot* slot) {
  // One link for the whole stream: the first line is read on it without being taken, and the
  // host reads the stream from its start on it, so nothing the peer sent must be kept for a
  // second subscription.
  auto link = connect_broker_with_retry(config_.broker, config_.connect_retry);
  if (!link) return DispatchOutcome::failed(link.error().message);
  link->set_reply_timeout(config_.broker_timeout);
  CancelScope own_scope;
  CancelScope& scope = slot ? slot->cancel() : own_scope;
  auto held = scope.hold(*link);
  auto opened = InboundStream::open(*link, stream_id);
  if (!opened) return DispatchOutcome::failed(opened.error().message);
  InboundStream& stream = *opened;

  auto first = peek_first_request(stream, config_.first_line);
  if (!first) {
    // A stream given up on is still closed on this side, so the peer is not left waiting.
    (void)stream.finish();
    return DispatchOutcome::failed(first.error().message);
  }
  const InboundRoute route = *first ? classify_inbound(**first) : InboundRoute::Unknown;
  if (reads_to_end(route)) stream.set_idle_bound(config_.feed_idle);

  DispatchOutcome outcome = DispatchOutcome::unknown();
  if (route != InboundRoute::Unknown) {
    const json::Value& line = **first;
    InboundCall call{stream,       config_.broker, remote, self_,    line,
                     config_.dirs, registry_,      home_,  *logger_, scope};
    const InboundHandler* handler = routes_.find(route);
    if (!member && reads_to_end(route)) {
      // A feed would be read to its end only for every record of a stranger to be dropped: what
      // it costs ends here, with its first line and this refusal. Other hosts refuse a stranger
      // themselves, at once, in their own way.
      outcome = refuse_stream(call, not_a_member_text(remote));
    } else if (!handler) {
      outcome = DispatchOutcome::failed("no host serves " + std::string(inbound_route_name(route)) +
                                        " streams on this node");
    } else if (const LongLivedMove moved = member && slot && is_long_lived(route)
                                               ? slot->become_long_lived()
                                               : LongLivedMove::Moved;
               moved != LongLivedMove::Moved) {
      const std::string what = std::string(inbound_route_name(route));
      // The refused remote is named as the one with too many only when it is.
      outcome = DispatchOutcome::failed(
          moved == LongLivedMove::RemoteFull
              ? "too many long-lived streams from " + remote + ": " + what + " refused"
              : "no long-lived stream left on this node: " + what + " from " + remote + " refused");
    } else {
      try {
        outcome = (*handler)(call);
      } catch (const std::exception& e) {
        outcome = DispatchOutcome::failed(std::string("host failed: ") + e.what());
      }
    }
  }
  // Every stream ends with this side closed, whatever the host did: an unanswered peer is not
  // left waiting, and the stream can leave the network host's table.
  (void)stream.finish();
  return outcome;
}

InboundDispatcher::Counts InboundDispatcher::counts() const {
  return {workers_.counts(), refused_.load(std::memory_order_relaxed)};
}

}  // namespace qel::daemon
