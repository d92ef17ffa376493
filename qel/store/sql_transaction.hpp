#pragma once
// A write transaction that takes the write lock up front ("BEGIN IMMEDIATE"), commits when the
// body succeeds and rolls back otherwise. A COMMIT that fails is rolled back at once, so the
// connection is never left inside a half-finished transaction.

#include "qel/store/db.hpp"

namespace qel::store {

template <class Body>
auto in_immediate_transaction(SqliteDb& db, Body&& body) -> decltype(body()) {
  QEL_TRY(db.exec("BEGIN IMMEDIATE"));
  auto result = body();
  if (result.ok()) {
    auto committed = db.exec("COMMIT");
    if (committed.ok()) return result;
    (void)db.exec("ROLLBACK");
    return Err{std::move(committed).error()};
  }
  auto rolled_back = db.exec("ROLLBACK");
  if (!rolled_back.ok()) return Err{std::move(rolled_back).error()};
  return result;
}

}  // namespace qel::store
