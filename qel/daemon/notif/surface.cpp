/*
 * Hands notification rows to local sessions and records in the store that this was done.
 * surface_notif chooses a target for one row, while resurface_undismissed goes over the
 * undismissed rows of the view's subnets for one given session; both deliver through
 * hand_to_session. The seen marks and last surfaced time it writes are what later resurfacing
 * passes go by to hold a row back. surface_notif itself looks at neither, so calling it twice for
 * a row can deliver it twice.
 */
#include "qel/daemon/notif/surface.hpp"

#include <algorithm>

#include "qel/identity/event.hpp"
#include "qel/runtime/adapter_catalog.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/store/shellinfo.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

// Steps 1 to 4 of surfacing for a local session: deliver, mark seen, mark surfaced, renderers.
Result<msg::DeliveryOutcome, std::string> hand_to_session(NotifStore& store, const NotifRow& row,
                                                          std::string_view session,
                                                          const SurfaceScope& scope,
                                                          uint64_t now_ms) {
  const fs::path& owlery = scope.places.owlery;
  // Delivery comes before the marks, so a row that could not be delivered is not marked as seen
  // and stays open to a later pass. If a mark fails instead, the message has already gone out
  // although an error is returned.
  auto delivery = msg::deliver_message(session, row.from_id, render_notify_event(row), owlery);
  if (!delivery) return Err{"deliver: " + delivery.error().to_string()};
  if (auto seen = store.mark_seen(row.notif_id, session); !seen)
    return Err{"mark seen: " + seen.error().to_string()};
  // This time belongs to the row and not to the session, so delivery to one session also throttles
  // the row for others.
  if (auto surfaced = store.mark_surfaced(row.notif_id, now_ms); !surfaced)
    return Err{"touch surfaced: " + surfaced.error().to_string()};
  (void)render_notif_to_shells(owlery, scope.places.adapters, session, row, scope.logger);
  return *delivery;
}

}  // namespace

std::string render_notify_event(const NotifRow& row) {
  return identity::render_event(
      "notify", {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}},
      row.body);
}

size_t render_notif_to_shells(const fs::path& owlery, const fs::path& adapters,
                              std::string_view owner, const NotifRow& row, Logger& logger) {
  const std::vector<store::ListedShell> shells = store::list_shells(owlery, owner);
  // Without shells the adapter catalog need not be read.
  if (shells.empty()) return 0;
  auto is_shell_name = [&](std::string_view name) {
    return std::any_of(shells.begin(), shells.end(),
                       [&](const store::ListedShell& s) { return s.first == name; });
  };
  const runtime::Vars vars{{"notif_id", row.notif_id},
                           {"notif_from", row.from_id},
                           {"notif_subnet", row.subnet},
                           {"notif_body", row.body}};
  size_t started = 0;
  for (const runtime::LoadedAdapter& adapter : runtime::list_adapters(adapters, logger)) {
    if (adapter.manifest.adapter.kind != runtime::manifest::AdapterKind::Shell) continue;
    // A renderer starts only when its adapter's name is among the owner's listed shells and its
    // manifest has a notif entry for the session.
    if (!is_shell_name(adapter.record.name) || !adapter.manifest.session.notif) continue;
    const runtime::AdapterRuntime renderer(adapter.manifest);
    auto pid = renderer.spawn_detached("notif", vars);
    if (pid) {
      ++started;
    } else {
      // A renderer that fails to start is logged and left out of the count, and the remaining ones
      // still get their turn.
      logger.line("NOTIF_SHELL_RENDER_DROP:" + row.notif_id + ":" + adapter.record.name + ": " +
                  pid.error().to_string());
    }
  }
  return started;
}

Result<SurfaceOutcome, std::string> surface_notif(NotifStore& store, const NotifRow& row,
                                                  const SurfaceScope& scope,
                                                  std::string_view own_id,
                                                  const RegistryMap& registries, uint64_t now_ms) {
  const auto target =
      choose_surface_target(scope.places.owlery, registries, own_id, scope.view, row.subnet);
  // Having no target is a normal outcome, not an error; the row gets no marks here.
  if (!target) return SurfaceOutcome{SurfaceOutcome::NoTarget{}};
  // For a remote target only the endpoint and node are reported back; nothing is delivered or
  // marked here.
  if (!target->local) return SurfaceOutcome{SurfaceOutcome::Remote{target->endpoint, target->node}};
  const std::string& session = target->local->session;
  auto delivery = hand_to_session(store, row, session, scope, now_ms);
  if (!delivery) return Err{std::move(delivery).error()};
  return SurfaceOutcome{SurfaceOutcome::Surfaced{session, *delivery}};
}

Result<std::vector<ResurfaceEntry>, std::string> resurface_undismissed(NotifStore& store,
                                                                       std::string_view session,
                                                                       const SurfaceScope& scope,
                                                                       uint64_t now_ms,
                                                                       uint64_t interval_ms) {
  using Kind = ResurfaceEntry::Kind;
  std::vector<ResurfaceEntry> entries;
  for (const SubnetPair& subnet : scope.view.subnets) {
    auto rows = store.list_undismissed(subnet.name);
    if (!rows) return Err{"undismissed: " + rows.error().to_string()};
    if (rows->empty()) continue;
    // The answer depends on session and subnet alone, so one check serves all rows of the subnet.
    const bool visible = notif_visible_to(scope.view, session, subnet.name);
    for (const NotifRow& row : *rows) {
      if (!visible) {
        entries.push_back({row.notif_id, Kind::Hidden, std::nullopt});
      } else if (row.seen.count(std::string(session))) {
        entries.push_back({row.notif_id, Kind::AlreadySeen, std::nullopt});
      } else if (now_ms - std::min(now_ms, row.last_surfaced_ms) < interval_ms) {
        // With an interval of 60000 and a last surfacing at 100000, a row is throttled at 130000
        // (age 30000) and goes out at 160000, since 60000 is not below the interval. The min
        // guards the unsigned subtraction: if the clock has moved back behind the last surfacing,
        // the age is 0 instead of a huge number, and the row waits.
        entries.push_back({row.notif_id, Kind::Throttled, std::nullopt});
      } else {
        auto delivery = hand_to_session(store, row, session, scope, now_ms);
        // One failure ends the whole pass and drops the entries gathered so far, but rows already
        // handed over keep their marks in the store.
        if (!delivery) return Err{std::move(delivery).error()};
        entries.push_back({row.notif_id, Kind::Resurfaced, *delivery});
      }
    }
  }
  return entries;
}

}  // namespace qel::daemon
