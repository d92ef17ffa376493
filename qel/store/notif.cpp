/*
 * Keeps notifications as rows of one SQLite table and merges other copies of a row into the stored
 * one. Rows are read through row_from_sql, which relies on the column order of kColumns, and
 * written either as a full insert or as an update of dismissed, seen or last_surfaced_ms. Methods
 * that read a row and then write it do both inside one immediate transaction, while mark_surfaced
 * needs none because its test and its write are a single statement.
 */
#include "qel/store/notif.hpp"

#include <chrono>

#include "qel/base/clock.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/sql_transaction.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

// IF NOT EXISTS leaves a table that is already there untouched, so a column added here does not
// reach existing databases.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS notifs (\n"
    "                notif_id TEXT PRIMARY KEY,\n"
    "                subnet TEXT NOT NULL,\n"
    "                kind TEXT NOT NULL,\n"
    "                from_id TEXT NOT NULL,\n"
    "                body TEXT NOT NULL,\n"
    "                created_ms INTEGER NOT NULL,\n"
    "                dismissed INTEGER NOT NULL DEFAULT 0,\n"
    "                seen TEXT NOT NULL DEFAULT '[]',\n"
    "                last_surfaced_ms INTEGER NOT NULL DEFAULT 0\n"
    "            )";

// The order is a contract: row_from_sql reads these columns by position, 0 to 8, and kInsert binds
// the same order as ?1 to ?9.
constexpr std::string_view kColumns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms";

constexpr std::string_view kInsert =
    "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms,\n"
    "                                 dismissed, seen, last_surfaced_ms)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The other columns keep their stored values, whatever the incoming copy says.
constexpr std::string_view kMergeUpdate =
    "UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4\n"
    "                 WHERE notif_id = ?1";

// The unsigned value's 64 bits, as SQLite stores integers.
int64_t as_stored(uint64_t value) {
  // The largest uint64_t is stored as -1, and the cast in row_from_sql turns it back.
  return static_cast<int64_t>(value);
}

SqlResult<NotifRow> row_from_sql(const SqliteStatement& stmt) {
  NotifRow row;
  row.notif_id = QEL_TRY(stmt.column_text(0));
  row.subnet = QEL_TRY(stmt.column_text(1));
  row.kind = QEL_TRY(stmt.column_text(2));
  row.from_id = QEL_TRY(stmt.column_text(3));
  row.body = QEL_TRY(stmt.column_text(4));
  row.created_ms = static_cast<uint64_t>(QEL_TRY(stmt.column_i64(5)));
  row.dismissed = QEL_TRY(stmt.column_i64(6)) != 0;
  // Text that does not parse gives an empty set here and does not fail the row, unlike a column
  // that cannot be read.
  row.seen = parse_seen(QEL_TRY(stmt.column_text(7)));
  row.last_surfaced_ms = static_cast<uint64_t>(QEL_TRY(stmt.column_i64(8)));
  return row;
}

}  // namespace

std::string seen_to_json(const std::set<std::string>& seen) {
  return json::to_text(seen);
}

std::set<std::string> parse_seen(std::string_view text) {
  return json::from_text<std::set<std::string>>(text).value_or({});
}

SqlResult<NotifStore> NotifStore::open(const fs::path& path) {
  // A bare file name has no directory to create.
  if (path.has_parent_path()) {
    if (auto made = platform::create_private_dirs(path.parent_path()); !made.ok()) {
      return Err{SqliteError::conversion(made.error())};
    }
  }
  auto db = QEL_TRY(open_configured(path));
  QEL_TRY(db.exec(kCreateTable));
  return NotifStore(std::move(db));
}

// A plain INSERT: a notif_id already in the table breaks the primary key and comes back as an
// error, which is why merge_row looks the row up first.
SqlStatus NotifStore::insert_row(const NotifRow& row) {
  auto stmt = QEL_TRY(db_.prepare(kInsert));
  QEL_TRY(stmt.bind(1, row.notif_id));
  QEL_TRY(stmt.bind(2, row.subnet));
  QEL_TRY(stmt.bind(3, row.kind));
  QEL_TRY(stmt.bind(4, row.from_id));
  QEL_TRY(stmt.bind(5, row.body));
  QEL_TRY(stmt.bind(6, as_stored(row.created_ms)));
  QEL_TRY(stmt.bind(7, int64_t{row.dismissed ? 1 : 0}));
  QEL_TRY(stmt.bind(8, seen_to_json(row.seen)));
  QEL_TRY(stmt.bind(9, as_stored(row.last_surfaced_ms)));
  return stmt.run();
}

SqlResult<std::optional<NotifRow>> NotifStore::get_row(std::string_view notif_id) {
  auto stmt =
      QEL_TRY(db_.prepare("SELECT " + std::string(kColumns) + " FROM notifs WHERE notif_id = ?1"));
  QEL_TRY(stmt.bind(1, notif_id));
  // An unknown id is a success holding an empty optional, so callers can tell it from a failed
  // query.
  if (!QEL_TRY(stmt.step())) return std::optional<NotifRow>();
  return std::optional<NotifRow>(QEL_TRY(row_from_sql(stmt)));
}

// The condition is spliced into the SQL text, so it must be fixed text from this class, as both
// callers pass, and never outside input. It has to use ?1, to which the subnet is bound.
SqlResult<std::vector<NotifRow>> NotifStore::select_rows(std::string_view condition,
                                                         std::string_view subnet) {
  auto stmt = QEL_TRY(db_.prepare("SELECT " + std::string(kColumns) + " FROM notifs WHERE " +
                                  std::string(condition)));
  QEL_TRY(stmt.bind(1, subnet));
  std::vector<NotifRow> rows;
  // A failed step is the listing's failure: a list cut short is never passed off as whole.
  // A row that does not convert is skipped; the rows around it are still listed.
  while (QEL_TRY(stmt.step())) {
    if (auto row = row_from_sql(stmt); row.ok()) rows.push_back(std::move(row).value());
  }
  return rows;
}

SqlResult<std::vector<NotifRow>> NotifStore::list_undismissed(std::string_view subnet) {
  return select_rows("subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC", subnet);
}

SqlResult<std::vector<NotifRow>> NotifStore::list_all(std::string_view subnet) {
  return select_rows("subnet = ?1 ORDER BY created_ms ASC, notif_id ASC", subnet);
}

SqlResult<NotifRow> NotifStore::create(std::string_view node, EpochCounter& counter,
                                       std::string_view subnet, std::string_view kind,
                                       std::string_view from_id, std::string_view body) {
  // Taken before the insert, since the id is built from it: node "n1" and epoch 7 give "n1:7". If
  // the insert fails, the counter has already been asked for that number.
  auto epoch = counter.next();
  if (!epoch.ok()) return Err{SqliteError::conversion(epoch.error())};
  NotifRow row;
  row.notif_id = std::string(node) + ":" + std::to_string(*epoch);
  row.subnet = subnet;
  row.kind = kind;
  row.from_id = from_id;
  row.body = body;
  row.created_ms = now_unix_ms();
  // The fields not set above keep their defaults: not dismissed, seen by nobody, last surfaced at
  // 0.
  QEL_TRY(insert_row(row));
  return row;
}

SqlResult<bool> NotifStore::mark_surfaced(std::string_view notif_id, uint64_t time_ms) {
  // The comparison sits in the WHERE clause, so an older or equal stamp matches no row. With 500
  // stored, 500 returns false and 700 returns true; an unknown id also returns false.
  auto stmt = QEL_TRY(db_.prepare(
      "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2"));
  QEL_TRY(stmt.bind(1, notif_id));
  QEL_TRY(stmt.bind(2, as_stored(time_ms)));
  QEL_TRY(stmt.run());
  return db_.changes() != 0;
}

SqlResult<bool> NotifStore::mark_seen(std::string_view notif_id, std::string_view recipient) {
  // The whole set is rewritten, so the read and the write share one transaction; otherwise two
  // writers adding different recipients could each store a set without the other's.
  return in_immediate_transaction(db_, [&]() -> SqlResult<bool> {
    auto row = QEL_TRY(get_row(notif_id));
    if (!row) return false;
    // A recipient already in the set ends the call without a write.
    if (!row->seen.insert(std::string(recipient)).second) return false;
    auto stmt = QEL_TRY(db_.prepare("UPDATE notifs SET seen = ?2 WHERE notif_id = ?1"));
    QEL_TRY(stmt.bind(1, notif_id));
    QEL_TRY(stmt.bind(2, seen_to_json(row->seen)));
    QEL_TRY(stmt.run());
    return true;
  });
}

SqlResult<NotifMergeOutcome> NotifStore::merge(const NotifRow& incoming) {
  return in_immediate_transaction(db_, [&] { return merge_row(incoming); });
}

NotifBatchMerge NotifStore::merge_all(std::span<const NotifRow> rows) {
  NotifBatchMerge out;
  // The callback fills out.outcomes as it goes, so after a failure the list holds results for rows
  // that were rolled back, and it must be cleared before the second pass.
  auto together = in_immediate_transaction(db_, [&]() -> SqlStatus {
    for (const NotifRow& row : rows) out.outcomes.push_back(QEL_TRY(merge_row(row)));
    return {};
  });
  if (together) return out;
  // Nothing of the batch is stored: row by row now, each in its own transaction, so the rows
  // before the failing one are kept and it carries its own error.
  out.outcomes.clear();
  // For rows A, B, C where B fails again, outcomes holds A's result, error holds B's, and C is not
  // tried. If every row succeeds this time, error stays empty.
  for (const NotifRow& row : rows) {
    auto merged = merge(row);
    if (!merged) {
      out.error = std::move(merged).error();
      break;
    }
    out.outcomes.push_back(*merged);
  }
  return out;
}

// Each field is joined so that order and repetition do not matter: OR for dismissed, union for
// seen, maximum for the stamp. Stored {a} at 5 merged with {b} at 3 gives {a, b} at 5 and Updated;
// the same incoming row again gives Unchanged.
SqlResult<NotifMergeOutcome> NotifStore::merge_row(const NotifRow& incoming) {
  auto stored = QEL_TRY(get_row(incoming.notif_id));
  if (!stored) {
    QEL_TRY(insert_row(incoming));
    return NotifMergeOutcome::Inserted;
  }
  const bool dismissed = stored->dismissed || incoming.dismissed;
  std::set<std::string> seen = stored->seen;
  seen.insert(incoming.seen.begin(), incoming.seen.end());
  const uint64_t surfaced = std::max(stored->last_surfaced_ms, incoming.last_surfaced_ms);
  // Compares only the three merged fields, so a copy that differs just in body or kind counts as
  // Unchanged and writes nothing.
  if (dismissed == stored->dismissed && seen == stored->seen &&
      surfaced == stored->last_surfaced_ms) {
    return NotifMergeOutcome::Unchanged;
  }
  auto stmt = QEL_TRY(db_.prepare(kMergeUpdate));
  QEL_TRY(stmt.bind(1, incoming.notif_id));
  QEL_TRY(stmt.bind(2, int64_t{dismissed ? 1 : 0}));
  QEL_TRY(stmt.bind(3, seen_to_json(seen)));
  QEL_TRY(stmt.bind(4, as_stored(surfaced)));
  QEL_TRY(stmt.run());
  return NotifMergeOutcome::Updated;
}

}  // namespace qel::store
