#pragma once
// The notification store: identity/notifs.db, one row per notification. Rows converge across
// the subnet by a merge that only moves a row forward: dismissed only turns on, the seen set
// only grows, the last surfacing time only grows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/store/db.hpp"
#include "qel/store/epoch.hpp"

namespace qel::store {

struct NotifRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  uint64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;
  uint64_t last_surfaced_ms = 0;

  friend bool operator==(const NotifRow&, const NotifRow&) = default;
};

enum class NotifMergeOutcome { Inserted, Updated, Unchanged };

// What became of a batch of merges: the outcome of each row merged, in order, and when a row
// failed, its error; that row is rows[outcomes.size()] and it and the rows after it are not
// merged.
struct NotifBatchMerge {
  std::vector<NotifMergeOutcome> outcomes;
  std::optional<SqliteError> error;
};

// The seen set as stored: compact JSON, byte order. Text that is not a JSON array of strings
// reads as the empty set.
std::string seen_to_json(const std::set<std::string>& seen);
std::set<std::string> parse_seen(std::string_view text);

// One open database; one thread at a time. Threads open their own handle.
class NotifStore {
 public:
  static SqlResult<NotifStore> open(const std::filesystem::path& path);

  // Raises a notification with the id "<node>:<next epoch>".
  SqlResult<NotifRow> create(std::string_view node, EpochCounter& counter, std::string_view subnet,
                             std::string_view kind, std::string_view from_id,
                             std::string_view body);
  // Oldest first (created_ms, then notif_id). Unreadable rows are left out.
  SqlResult<std::vector<NotifRow>> list_undismissed(std::string_view subnet);
  SqlResult<std::vector<NotifRow>> list_all(std::string_view subnet);
  // True when the stamp moved forward.
  SqlResult<bool> mark_surfaced(std::string_view notif_id, uint64_t time_ms);
  // True when the recipient was added.
  SqlResult<bool> mark_seen(std::string_view notif_id, std::string_view recipient);
  SqlResult<NotifMergeOutcome> merge(const NotifRow& incoming);
  // Merges the rows in one transaction, so a batch costs one flush to disk, not one per row.
  // Each row's outcome is what merge() would give it, rows earlier in the batch counted; when
  // one fails, the rows before it are stored, as by one merge() after another.
  NotifBatchMerge merge_all(std::span<const NotifRow> rows);

 private:
  explicit NotifStore(SqliteDb db) : db_(std::move(db)) {}
  SqlResult<std::vector<NotifRow>> select_rows(std::string_view condition, std::string_view subnet);
  SqlResult<std::optional<NotifRow>> get_row(std::string_view notif_id);
  SqlStatus insert_row(const NotifRow& row);
  // One merge, inside a transaction the caller holds.
  SqlResult<NotifMergeOutcome> merge_row(const NotifRow& incoming);

  SqliteDb db_;
};

}  // namespace qel::store

// The peer form: all nine keys, always written, in field order.
template <>
struct qel::json::Schema<qel::store::NotifRow> {
  using R = qel::store::NotifRow;
  static constexpr std::string_view name = "NotifRow";
  static constexpr auto fields = std::tuple{
      required<&R::notif_id>("notif_id"),
      required<&R::subnet>("subnet"),
      required<&R::kind>("kind"),
      required<&R::from_id>("from_id"),
      required<&R::body>("body"),
      required<&R::created_ms>("created_ms"),
      required<&R::dismissed>("dismissed"),
      required<&R::seen>("seen"),
      required<&R::last_surfaced_ms>("last_surfaced_ms"),
  };
};
