/*
 * Creates a notification row in the store and tries at once to hand it to a session. raise_notif
 * does both steps in that order, and notify_update_available is a gated call of it with a fixed
 * kind, sender and body. Creation comes first because surfacing works on the stored row and marks
 * it by its id.
 */
#include "qel/daemon/notif/raise.hpp"

namespace qel::daemon {

Result<RaisedNotif, std::string> raise_notif(NotifStore& store, std::string_view node_id,
                                             store::EpochCounter& epoch, std::string_view subnet,
                                             std::string_view kind, std::string_view from_id,
                                             std::string_view body, const SurfaceScope& scope,
                                             uint64_t now_ms) {
  auto row = store.create(node_id, epoch, subnet, kind, from_id, body);
  if (!row) return Err{"notif produce: " + row.error().to_string()};
  const RegistryMap registries = load_subnet_registries(scope.places.registry_dir);
  // This id is derived from the key file and serves the choice of target, while node_id goes only
  // into the creation of the row; it is empty when the key cannot be loaded.
  const std::string own_id = own_node_id(scope.places.node_key);
  auto outcome = surface_notif(store, *row, scope, own_id, registries, now_ms);
  // The row is already stored here, so a caller that simply calls again creates a second one.
  if (!outcome) return Err{std::move(outcome).error()};
  return RaisedNotif{std::move(*row), std::move(*outcome)};
}

std::string update_available_body(std::string_view version, std::string_view listing) {
  return "An qel-core update " + std::string(version) + " is available.\n" +
         "The changelog can be viewed at: " + std::string(listing) + "\n" +
         "Run qel update apply to install.";
}

Result<std::optional<RaisedNotif>, std::string> notify_update_available(
    const std::optional<std::string>& gate, std::string_view version, NotifStore& store,
    std::string_view node_id, store::EpochCounter& epoch, std::string_view subnet,
    const SurfaceScope& scope, uint64_t now_ms) {
  // An absent gate is a success without a value, which callers can tell from both a raised notice
  // and an error.
  if (!gate) return std::optional<RaisedNotif>();
  auto raised = raise_notif(store, node_id, epoch, subnet, "consent", "qel-update",
                            update_available_body(version), scope, now_ms);
  if (!raised) return Err{std::move(raised).error()};
  return std::optional<RaisedNotif>(std::move(*raised));
}

}  // namespace qel::daemon
