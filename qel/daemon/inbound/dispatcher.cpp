#include "qel/daemon/inbound/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include "qel/daemon/registry/registry_host.hpp"

namespace qel::daemon {

InboundDispatcher::InboundDispatcher(DispatchConfig config, InboundRoutes routes,
                                     std::shared_ptr<RegistryHost> registry)
    : config_(std::move(config)),
      routes_(std::move(routes)),
      registry_(std::move(registry)),
      self_(registry_ ? registry_->node_id() : std::string()),
      logger_(config_.logger ? config_.logger : stderr_logger()),
      workers_(config_.max_stream_threads, "qel-inbound") {}

InboundDispatcher::~InboundDispatcher() {
  shutdown();
}

void InboundDispatcher::shutdown() {
  workers_.shutdown();
}

IoStatus InboundDispatcher::run_dispatch(const std::atomic<bool>& stop) {
  BrainConn link = QEL_TRY(connect_broker_with_retry(config_.broker, config_.connect_retry));
  std::set<uint64_t> seen;
  while (!stop.load(std::memory_order_relaxed)) {
    const std::vector<NetStreamInfo> streams = QEL_TRY(link.net_streams());
    std::set<uint64_t> listed;
    for (const NetStreamInfo& s : streams) {
      listed.insert(s.stream_id);
      if (s.initiated_locally) continue;
      if (s.next_seq == 0) continue;  // nothing to classify yet: looked at again next tick
      if (!seen.insert(s.stream_id).second) continue;
      workers_.submit([this, id = s.stream_id, remote = s.remote_id_hex](CancelScope& cancel) {
        serve(id, remote, cancel);
      });
    }
    // Ids are never reused, so a stream the broker has let go of needs no memory here.
    std::erase_if(seen, [&](uint64_t id) { return listed.count(id) == 0; });
    seen_count_.store(seen.size(), std::memory_order_relaxed);
    std::this_thread::sleep_for(config_.tick);
  }
  return {};
}

void InboundDispatcher::serve(uint64_t stream_id, const std::string& remote, CancelScope& cancel) {
  DispatchOutcome outcome = handle_inbound_stream(stream_id, remote, &cancel);
  if (!outcome.is_served())
    logger_->line("DISPATCH:" + std::to_string(stream_id) + ":" + outcome.debug_form());
}

DispatchOutcome InboundDispatcher::handle_inbound_stream(uint64_t stream_id,
                                                         const std::string& remote,
                                                         CancelScope* cancel) {
  auto first = read_first_request(config_.broker, stream_id, config_.first_line,
                                  config_.connect_retry, cancel);
  auto link = connect_broker_with_retry(config_.broker, config_.connect_retry);
  if (!first) {
    // A stream given up on is still closed on this side, so the peer is not left waiting.
    if (link) (void)link->net_stream_send(stream_id, {}, std::nullopt, true);
    return DispatchOutcome::failed(first.error().message);
  }
  if (!link) return DispatchOutcome::failed(link.error().message);
  const InboundRoute route = *first ? classify_inbound(**first) : InboundRoute::Unknown;

  CancelScope own_scope;
  CancelScope& scope = cancel ? *cancel : own_scope;
  auto held = scope.hold(*link);
  InboundStream stream = InboundStream::deferred(*link, stream_id);

  DispatchOutcome outcome = DispatchOutcome::unknown();
  if (route != InboundRoute::Unknown) {
    if (const InboundHandler* handler = routes_.find(route)) {
      const json::Value& line = **first;
      InboundCall call{stream,       config_.broker, remote,   self_, line,
                       config_.dirs, registry_,      *logger_, scope};
      try {
        outcome = (*handler)(call);
      } catch (const std::exception& e) {
        outcome = DispatchOutcome::failed(std::string("host failed: ") + e.what());
      }
    } else {
      outcome = DispatchOutcome::failed("no host serves " + std::string(inbound_route_name(route)) +
                                        " streams on this node");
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
