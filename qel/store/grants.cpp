/*
 * Loads the grant rows from JSON and answers lookups by a linear scan over them.
 */
#include "qel/store/grants.hpp"

#include <algorithm>

#include "qel/store/json_store_file.hpp"

namespace qel::store {

GrantStore GrantStore::load_from(const std::filesystem::path& path) {
  return load_json_store<GrantStore>(path);
}

// One row must match in all four fields. Comparing the optionals directly makes an absent
// qualifier differ from a present empty one.
bool GrantStore::has_grant(std::string_view capability, std::string_view agent,
                           std::string_view node,
                           const std::optional<std::string>& qualifier) const {
  return std::any_of(rows.begin(), rows.end(), [&](const GrantRow& r) {
    return r.capability == capability && r.agent == agent && r.node == node &&
           r.qualifier == qualifier;
  });
}

}  // namespace qel::store
