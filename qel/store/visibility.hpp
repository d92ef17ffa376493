#pragma once
// Per-endpoint visibility in subnets and the subnets each endpoint's context syncs with:
// identity/visibility.json. Maps are keyed by endpoint id and written in key order.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/store/subnet.hpp"

namespace qel::store {

class VisibilityStore {
 public:
  std::map<std::string, bool> default_hide;
  std::map<std::string, std::map<std::string, bool>> overrides;  // endpoint -> subnet -> hidden
  std::map<std::string, std::vector<std::string>> sync_subnets;

  static VisibilityStore load(const std::filesystem::path& path);
  Status<SubnetError> save(const std::filesystem::path& path) const;  // errors are always Io
  // Load, change, save under the store's lock; saved only when `change` returns true.
  static Status<SubnetError> update(const std::filesystem::path& path,
                                    const std::function<bool(VisibilityStore&)>& change);

  // An override for (endpoint, subnet) wins; else the subnet's hide_new_endpoints; else the
  // endpoint's default_hide (false when it has none).
  bool is_hidden(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const;
  bool should_sync(std::string_view endpoint, std::string_view subnet,
                   bool hide_new_endpoints) const;
  // The endpoint's list, or null when it has none.
  const std::vector<std::string>* sync_list(std::string_view endpoint) const;
  void set_sync_list(std::string_view endpoint, std::vector<std::string> subnets);
  // Gives the endpoint the list [subnet] only when it has no list at all.
  void ensure_sync_list(std::string_view endpoint, std::string_view subnet);
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::VisibilityStore> {
  using S = qel::store::VisibilityStore;
  static constexpr std::string_view name = "VisibilityStore";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      defaulted<&S::default_hide>("default_hide"),
      defaulted<&S::overrides>("overrides"),
      defaulted<&S::sync_subnets>("sync_subnets"),
  };
};
