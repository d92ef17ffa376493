/*
 * Keeps the table of running agents in a SQLite file, opened anew for each operation so that no
 * connection is held between calls. Pruning and removal report their errors, while the lookups
 * turn an error and a missing row alike into no value.
 */
#include "qel/store/agent_listing.hpp"

#include <vector>

#include "qel/platform/private_dirs.hpp"
#include "qel/store/info.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

// Run at every open; it leaves an existing table as it is.
constexpr std::string_view kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

struct AgentRow {
  std::string id;
  uint32_t pid;
};

}  // namespace

// A failure to create the directory is dropped here, as opening the database inside it then fails
// and reports the error.
SqlResult<SqliteDb> agent_listing_open(const fs::path& dir) {
  (void)platform::create_private_dirs(dir);
  auto db = QEL_TRY(open_configured(dir / ".registry"));
  QEL_TRY(db.exec(kCreateAgents));
  return db;
}

SqlStatus agent_listing_prune(const fs::path& dir) {
  auto db = QEL_TRY(agent_listing_open(dir));
  std::vector<AgentRow> rows;
  {
    // All rows are read and the query closed before the first delete, so the table does not change
    // under a running SELECT.
    auto stmt = QEL_TRY(db.prepare("SELECT id, pid FROM agents"));
    while (QEL_TRY(stmt.step())) {
      rows.push_back({QEL_TRY(stmt.column_text(0)), QEL_TRY(stmt.column_u32(1))});
    }
  }
  auto remove = QEL_TRY(db.prepare("DELETE FROM agents WHERE id = ?1"));
  for (const auto& row : rows) {
    if (agent_looks_alive(row.id, row.pid, dir)) continue;
    QEL_TRY(remove.bind(1, row.id));
    QEL_TRY(remove.run());
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    remove.reset();
  }
  return {};
}

// Does not prune, so the address may belong to an agent that is gone.
std::optional<std::string> agent_listing_lookup_address(const fs::path& dir, std::string_view id) {
  auto db = agent_listing_open(dir);
  if (!db.ok()) return std::nullopt;
  auto stmt = db->prepare("SELECT address FROM agents WHERE id = ?1");
  if (!stmt.ok() || !stmt->bind(1, id).ok() || !stmt->step().value_or(false)) return std::nullopt;
  return stmt->column_text(0).to_optional();
}

std::optional<std::string> agent_listing_address(const fs::path& dir, std::string_view id) {
  (void)agent_listing_prune(dir);
  return agent_listing_lookup_address(dir, id);
}

std::optional<uint32_t> agent_listing_pid(const fs::path& dir, std::string_view id) {
  auto db = agent_listing_open(dir);
  if (!db.ok()) return std::nullopt;
  auto stmt = db->prepare("SELECT pid FROM agents WHERE id = ?1");
  if (!stmt.ok() || !stmt->bind(1, id).ok() || !stmt->step().value_or(false)) return std::nullopt;
  return stmt->column_u32(0).to_optional();
}

// An id that is not listed is no error: the delete then matches no row.
SqlStatus agent_listing_remove(const fs::path& dir, std::string_view id) {
  auto db = QEL_TRY(agent_listing_open(dir));
  auto stmt = QEL_TRY(db.prepare("DELETE FROM agents WHERE id = ?1"));
  QEL_TRY(stmt.bind(1, id));
  return stmt.run();
}

}  // namespace qel::store
