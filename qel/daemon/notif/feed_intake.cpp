/*
 * Takes a peer's stream of notification rows into the local store, batch by batch, and shows the
 * user what is new. serve_notif_feed opens the store and loads the membership once, then passes
 * each batch to take_in_notif_rows, which filters and merges it, and passes the results on to
 * surface_feed_notif. These two are tied by position alone: results[i] speaks of rows[i], and
 * results is shorter than rows after a failed merge. The membership thus holds for the whole
 * stream, while the subnet view and registries are read again for each batch with something to
 * surface.
 */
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

namespace {

// The result of a row whose subnet or sender the membership refuses; none for a member's row.
std::optional<RowIntake> refused_by_membership(const store::NotifRow& row, std::string_view remote,
                                               const RegistryMembership& membership) {
  if (!membership.has_subnet(row.subnet)) return RowIntake{RowIntake::Kind::ForeignSubnet};
  if (!membership.roster.is_active_member(row.subnet, remote))
    return RowIntake{RowIntake::Kind::NotAMember};
  return std::nullopt;
}

std::string join_error(const store::NotifRow& row, const store::SqliteError& error) {
  return "notif join " + row.notif_id + ": " + error.to_string();
}

}  // namespace

BatchIntake take_in_notif_rows(store::NotifStore& store, const std::vector<store::NotifRow>& rows,
                               std::string_view remote, const RegistryMembership& membership) {
  // Kept by batch position, because the store sees only the members' rows and its outcomes must be
  // put back in place afterwards. With rows A, B, C and B from a foreign subnet, members is {A,
  // C}, and outcomes 0 and 1 belong to rows 0 and 2.
  std::vector<std::optional<RowIntake>> refused(rows.size());
  std::vector<store::NotifRow> members;  // in batch order
  for (size_t i = 0; i < rows.size(); ++i) {
    refused[i] = refused_by_membership(rows[i], remote, membership);
    if (!refused[i]) members.push_back(rows[i]);
  }
  const store::NotifBatchMerge merged = store.merge_all(members);
  BatchIntake out;
  out.results.reserve(rows.size());
  size_t next_merge = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A refused row uses up no merge outcome, so next_merge stays on the next member's row.
    if (refused[i]) {
      out.results.push_back(*refused[i]);
    } else if (next_merge < merged.outcomes.size()) {
      out.results.push_back(RowIntake::of(merged.outcomes[next_merge++]));
    } else {  // the member's row whose merge failed
      // Stopping before anything is pushed for this row keeps results.size() equal to its index.
      // If C fails in the example of A, B, C, results holds A's outcome and B's refusal, and the
      // error names C.
      if (merged.error) out.error = join_error(rows[i], *merged.error);
      break;
    }
  }
  return out;
}

void surface_feed_notif(store::NotifStore& store, const std::vector<store::NotifRow>& rows,
                        const std::vector<RowIntake>& results, std::string_view own_id,
                        const NotifFeedFiles& files, const Clock& clock, Logger& logger) {
  std::vector<const store::NotifRow*> selected;
  // The bound on results leaves out the failed row and those after it.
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
  // A missing status or id does not stop the feed; own_id is then empty and goes into the choice
  // of target as it is.
  const std::string own_id = status ? status->node_id_hex.value_or("") : std::string();

  uint64_t count = 0;
  for (;;) {
    auto batch = stream.next_batch<net::NotifRecord>();
    if (!batch) return DispatchOutcome::failed(batch.error().message);
    // The outer result tells of a link failure, the inner optional of the end of the stream; an
    // empty batch is neither, and reading goes on.
    if (!*batch) break;
    if ((*batch)->empty()) continue;
    std::vector<store::NotifRow> rows;
    rows.reserve((*batch)->size());
    for (net::NotifRecord& record : **batch)
      rows.push_back(std::move(std::get<net::NotifRecord::Row>(record.value).row));
    BatchIntake intake = take_in_notif_rows(*store, rows, remote, membership);
    // What was stored before a failure still reaches the user.
    surface_feed_notif(*store, rows, intake.results, own_id, files, clock, logger);
    if (intake.error) return DispatchOutcome::failed(std::move(*intake.error));
    count += rows.size();
  }
  return DispatchOutcome::served("notif feed: " + std::to_string(count) + " record(s)");
}

}  // namespace qel::daemon
