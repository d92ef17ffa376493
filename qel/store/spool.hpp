#pragma once
// The message spool of one recipient (a session or a shell): <dir>/spool.db holds messages not
// handed over at once, and the operation ids of peer messages already accepted. A successful
// enqueue also leaves the empty marker <dir>/.has-messages. Every call opens its own connection.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/store/db.hpp"

namespace qel::store {

struct SpooledMessage {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;  // Unix seconds

  friend bool operator==(const SpooledMessage&, const SpooledMessage&) = default;
};

SqlStatus spool_enqueue(const std::filesystem::path& dir, std::string_view from_id,
                        std::string_view body);
// Queues the message only when op_id is new, in one transaction. True when queued now.
SqlResult<bool> spool_enqueue_once(const std::filesystem::path& dir, std::string_view from_id,
                                   std::string_view body, std::string_view op_id);
SqlResult<bool> spool_wan_seen(const std::filesystem::path& dir, std::string_view op_id);
// True when op_id was recorded now, false when it was already there.
SqlResult<bool> spool_record_wan_op(const std::filesystem::path& dir, std::string_view op_id);
// Purges expired rows, then lists undelivered messages by ascending id.
SqlResult<std::vector<SpooledMessage>> spool_pending(const std::filesystem::path& dir);
// All in one transaction; an empty list touches nothing.
SqlStatus spool_mark_delivered(const std::filesystem::path& dir, const std::vector<int64_t>& ids);

SqlResult<SqliteDb> spool_open(const std::filesystem::path& dir);
SqlStatus spool_purge_expired(SqliteDb& db, uint64_t now_secs);
uint64_t spool_now_secs();

}  // namespace qel::store
