/*
 * Loads the two trust files into plain row lists and answers lookups by scanning them in order.
 * Loading the access list keeps a missing file apart from a broken one, while the record of recent
 * contacts relies on the shared JSON loader. Neither class caches anything between loads.
 */
#include "qel/store/access.hpp"

#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/store/json_store_file.hpp"

namespace qel::store {

IoResult<AccessStore> AccessStore::load_from(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, {.max_bytes = kMaxStoreFileBytes});
  if (!bytes) {
    // Only absence counts as empty; any other read error is passed on.
    if (bytes.error().kind == IoKind::NotFound) return AccessStore{};
    return Err{std::move(bytes).error()};
  }
  if (!is_valid_utf8(*bytes))
    return Err{
        IoError::make(IoKind::InvalidData, "access store " + path.string() + ": not valid UTF-8")};
  auto parsed = json::from_text<AccessStore>(*bytes);
  if (!parsed)
    return Err{IoError::make(IoKind::InvalidData,
                             "access store " + path.string() + ": " + parsed.error().message)};
  return std::move(parsed).value();
}

const AccessEntry* AccessStore::find_entry(std::string_view endpoint) const {
  // With duplicate endpoints the first entry wins.
  for (const auto& e : entries)
    if (e.endpoint == endpoint) return &e;
  return nullptr;
}

RecentOutbound RecentOutbound::load_from(const std::filesystem::path& path) {
  return load_json_store<RecentOutbound>(path);
}

bool RecentOutbound::contacted_within(std::string_view endpoint, std::string_view node,
                                      uint64_t now_ms, uint64_t window_ms) const {
  for (const auto& row : rows) {
    if (row.endpoint != endpoint || row.node != node) continue;
    // Compared before subtracting, as unsigned arithmetic would wrap: a stamp of 1500 at time 1000
    // gives age 0, not a huge number.
    const uint64_t age = row.ts_ms > now_ms ? 0 : now_ms - row.ts_ms;
    // The limit is inclusive, and an older row does not end the search, since a later one for the
    // same pair may be recent.
    if (age <= window_ms) return true;
  }
  return false;
}

}  // namespace qel::store
