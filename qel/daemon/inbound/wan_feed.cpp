/*
 * Takes WanMessage records off an inbound stream and gives each to a local agent, falling back to
 * that agent's spool when live delivery does not succeed. The handler passes its call's stream and
 * directories to the serving loop, which runs one record at a time through the access check, the
 * target checks, the duplicate check, the sender attestation and then delivery. The target's spool
 * is given the op_id on the live path as well as the spooled one, which is how a repeat is
 * recognised. One message's outcome does not stop the loop.
 */
#include "qel/daemon/inbound/wan_feed.hpp"

#include <array>

#include "qel/base/clock.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/identity/endpoint_id.hpp"
#include "qel/identity/event.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/spool.hpp"

namespace qel::daemon {

// The enumerator's value is the index, so the names must stay in the order of the codes: Refused
// is 3 and picks the fourth entry.
std::string_view wan_intake_name(WanIntake intake) {
  static constexpr std::array<std::string_view, 5> kNames = {"Delivered", "Spooled", "Duplicate",
                                                             "Refused", "Failed"};
  return kNames[static_cast<size_t>(intake)];
}

// The scan goes on past rows of other nodes and other kinds, so a sender with several
// registrations is attested if one of them is a gateway on `remote`. No rows means false.
bool attest_sender_node(const std::vector<net::Instance>& rows, std::string_view remote) {
  for (const net::Instance& row : rows) {
    if (row.node != remote || !row.endpoint_type) continue;
    if (identity::EndpointKind::parse(*row.endpoint_type).is_gateway()) return true;
  }
  return false;
}

std::string downgrade_unattested(std::string_view body, bool attested) {
  if (attested) return std::string(body);
  // A body that does not parse as an event is no "user-msg" either, so it passes through as it is.
  auto event = identity::parse_event(body);
  if (!event || event->kind != "user-msg") return std::string(body);
  return identity::render_msg_event(event->from().value_or(""), event->body);
}

WanIntake intake_wan_message(const net::WanMessage& message, std::string_view remote,
                             const store::DataHome& home, const std::filesystem::path& owlery,
                             const RegistryHost& registry, const msg::DeliveryLimits& limits,
                             OwnNodeId self) {
  // An input of the access check, so it is worked out first.
  const bool recent = recent_outbound_within(home, message.target, remote, now_unix_ms());
  if (host_refuses(home, message.target, remote, recent, self)) return WanIntake::Refused;
  // The target becomes a path (its session directory and spool): a name that is no session
  // name has no session here.
  if (!store::check_session_name(message.target).ok()) return WanIntake::Failed;
  if (!msg::session_dir_exists_in(owlery, message.target)) return WanIntake::Failed;

  const std::filesystem::path dir = store::nest_path(owlery, message.target);
  // An empty result is a spool error, while false inside it means the id is new. The check has to
  // come before delivery, because deliver_to_agent is not given the op_id and could not recognise
  // a repeat.
  auto seen = store::spool_wan_seen(dir, message.op_id);
  if (!seen) return WanIntake::Failed;
  if (*seen) return WanIntake::Duplicate;

  const bool attested = attest_sender_node(registry.instances_of(message.from), remote);
  const std::string text = downgrade_unattested(message.body, attested);
  // The id is recorded after a successful delivery, not before: otherwise a failed attempt would
  // leave its id taken, and the enqueue below would report Duplicate without storing the message.
  if (msg::deliver_to_agent(message.target, message.from, text, owlery, limits)) {
    (void)store::spool_record_wan_op(dir, message.op_id);
    return WanIntake::Delivered;
  }
  auto enqueued = store::spool_enqueue_once(dir, message.from, text, message.op_id);
  if (!enqueued) return WanIntake::Failed;
  return *enqueued ? WanIntake::Spooled : WanIntake::Duplicate;
}

IoResult<std::string> serve_wan_feed(InboundStream& stream, std::string_view remote,
                                     const store::DataHome& home,
                                     const std::filesystem::path& owlery,
                                     const RegistryHost& registry,
                                     const msg::DeliveryLimits& limits, OwnNodeId self) {
  uint64_t count = 0;
  for (;;) {
    auto message = QEL_TRY(stream.next_record<net::WanMessage>());
    if (!message) break;
    (void)intake_wan_message(*message, remote, home, owlery, registry, limits, self);
    // Counts whatever the intake decided: one Delivered, one Duplicate and one Refused give "wan
    // feed: 3 record(s)".
    ++count;
  }
  return "wan feed: " + std::to_string(count) + " record(s)";
}

InboundHandler wan_feed_handler() {
  return [](InboundCall& call) {
    if (!call.registry) return DispatchOutcome::failed("no registry host");
    auto summary = serve_wan_feed(call.stream, call.remote, call.home, call.dirs.owlery,
                                  *call.registry, {}, own_node_id_of(call.self));
    if (!summary) return DispatchOutcome::failed(summary.error().message);
    return DispatchOutcome::served(std::move(*summary));
  };
}

}  // namespace qel::daemon
