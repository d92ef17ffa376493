#include "qel/daemon/notif/feed_intake.hpp"

#include "qel/daemon/notif/surface.hpp"
#include "qel/net/records/notif.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

NotifFeedFiles NotifFeedFiles::under(const fs::path& home) {
  return {home / "identity" / "notifs.db", MembershipFiles::in(home / "identity"),
          NotifPlaces::under(home)};
}

NotifFeedFiles NotifFeedFiles::of_home() {
  return {store::notifs_db_path(), MembershipFiles::of_home(), NotifPlaces::of_home()};
}

Result<RowIntake, std::string> take_in_notif_row(store::NotifStore& store,
                                                 const store::NotifRow& row,
                                                 std::string_view remote,
                                                 const RegistryMembership& membership) {
  if (!membership.has_subnet(row.subnet)) return RowIntake{RowIntake::Kind::ForeignSubnet};
  if (!membership.roster.is_active_member(row.subnet, remote))
    return RowIntake{RowIntake::Kind::NotAMember};
  auto merged = store.merge(row);
  if (!merged) return Err{"notif join " + row.notif_id + ": " + merged.error().to_string()};
  return RowIntake::of(*merged);
}

void surface_feed_notif(store::NotifStore& store, const std::vector<store::NotifRow>& rows,
                        const std::vector<RowIntake>& results, std::string_view own_id,
                        const NotifFeedFiles& files, const Clock& clock, Logger& logger) {
  std::vector<const store::NotifRow*> selected;
  for (size_t i = 0; i < rows.size() && i < results.size(); ++i)
    if (results[i].inserted() && !rows[i].dismissed) selected.push_back(&rows[i]);
  if (selected.empty()) return;
  const SubnetView view = SubnetView::load(files.membership);
  const RegistryMap registries = load_subnet_registries(files.places.registry_dir);
  const SurfaceScope scope{view, files.places, logger};
  for (const store::NotifRow* row : selected) {
    auto surfaced = surface_notif(store, *row, scope, own_id, registries, clock.now_ms());
    if (!surfaced)
      logger.line("NOTIF_FEED_SURFACE_FAIL:" + row->notif_id + ": " + surfaced.error());
  }
}

DispatchOutcome serve_notif_feed(InboundStream& stream, std::string_view remote,
                                 const NotifFeedFiles& files, const Clock& clock, Logger& logger) {
  auto store = store::NotifStore::open(files.notifs_db);
  if (!store) return DispatchOutcome::failed(store.error().to_string());
  const RegistryMembership membership =
      RegistryMembership::load_from(files.membership.subnets, files.membership.roster);
  // Asked before the stream is read, so the reply cannot be mistaken for stream data.
  auto status = stream.link().net_status();
  const std::string own_id = status ? status->node_id_hex.value_or("") : std::string();

  uint64_t count = 0;
  for (;;) {
    auto batch = stream.next_batch<net::NotifRecord>();
    if (!batch) return DispatchOutcome::failed(batch.error().message);
    if (!*batch) break;
    if ((*batch)->empty()) continue;
    std::vector<store::NotifRow> rows;
    rows.reserve((*batch)->size());
    for (net::NotifRecord& record : **batch)
      rows.push_back(std::move(std::get<net::NotifRecord::Row>(record.value).row));
    std::vector<RowIntake> results;
    results.reserve(rows.size());
    for (const store::NotifRow& row : rows) {
      auto intake = take_in_notif_row(*store, row, remote, membership);
      if (!intake) {
        // What was stored before the failure still reaches the user.
        surface_feed_notif(*store, rows, results, own_id, files, clock, logger);
        return DispatchOutcome::failed(std::move(intake).error());
      }
      results.push_back(*intake);
    }
    count += rows.size();
    surface_feed_notif(*store, rows, results, own_id, files, clock, logger);
  }
  return DispatchOutcome::served("notif feed: " + std::to_string(count) + " record(s)");
}

}  // namespace qel::daemon
