#include "qel/daemon/inbound/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <thread>

#include "qel/daemon/client/link_failure.hpp"
#include "qel/daemon/inbound/remote_member.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

InboundDispatcher::InboundDispatcher(DispatchConfig config, InboundRoutes routes,
                                     std::shared_ptr<RegistryHost> registry, store::DataHome home)
    : config_(std::move(config)),
      routes_(std::move(routes)),
      registry_(std::move(registry)),
      home_(std::move(home)),
      self_(registry_ ? registry_->node_id() : std::string()),
      logger_(or_stderr(config_.logger)),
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
  std::set<uint64_t> seen;
  while (!stop.load(std::memory_order_relaxed)) {
    auto listing = link.net_streams();
    if (!listing) {
      // A listing may outlast its deadline on a loaded machine: only a broker that is gone, or
      // one that answers with an error, ends the dispatch.
      IoError error = std::move(listing).error();
      if (error.kind != IoKind::TimedOut) return Err{std::move(error)};
      if (auto fatal = broker_link_failure(error, link)) return Err{std::move(*fatal)};
      continue;
    }
    const std::vector<NetStreamInfo>& streams = *listing;
    std::set<uint64_t> listed;
    // Read once per tick that finds new streams: who is a member decides their lane.
    std::optional<store::RosterStore> roster;
    for (const NetStreamInfo& s : streams) {
      listed.insert(s.stream_id);
      if (s.initiated_locally) continue;
      if (s.next_seq == 0) continue;  // nothing to classify yet: looked at again next tick
      if (!seen.insert(s.stream_id).second) continue;
      if (!roster)
        roster =
            store::RosterStore::load(config_.roster.empty() ? home_.roster_path() : config_.roster);
      const bool member = is_self_or_known_member(*roster, self_, s.remote_id_hex);
      workers_.submit(member ? StreamLane::Member : StreamLane::Stranger, s.remote_id_hex,
                      [this, id = s.stream_id, remote = s.remote_id_hex, member](StreamSlot& slot) {
                        serve(id, remote, member, slot);
                      });
    }
    // Ids are never reused, so a stream the broker has let go of needs no memory here.
    std::erase_if(seen, [&](uint64_t id) { return listed.count(id) == 0; });
    seen_count_.store(seen.size(), std::memory_order_relaxed);
    std::this_thread::sleep_for(config_.tick);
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
    } else if (member && slot && is_long_lived(route) && !slot->become_long_lived()) {
      outcome = DispatchOutcome::failed("too many long-lived streams from " + remote + ": " +
                                        std::string(inbound_route_name(route)) + " refused");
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
  return {workers_.counts(), seen_count_.load(std::memory_order_relaxed)};
}

}  // namespace qel::daemon
