#pragma once
// Capabilities granted to a node for an agent, optionally narrowed by a qualifier:
// identity/trust/grants.json. Read afresh for every check; this system never writes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::store {

struct GrantRow {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;
};

class GrantStore {
 public:
  std::vector<GrantRow> rows;

  // Never fails: anything unreadable is the empty store.
  static GrantStore load_from(const std::filesystem::path& path);

  // The qualifiers must match exactly: absent only matches absent; there is no wildcard.
  bool has_grant(std::string_view capability, std::string_view agent, std::string_view node,
                 const std::optional<std::string>& qualifier) const;
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::GrantRow> {
  using R = qel::store::GrantRow;
  static constexpr std::string_view name = "GrantRow";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&R::capability>("capability"),
      required<&R::agent>("agent"),
      required<&R::node>("node"),
      optional<&R::qualifier>("qualifier", Omit::IfNone),
  };
};

template <>
struct qel::json::Schema<qel::store::GrantStore> {
  using S = qel::store::GrantStore;
  static constexpr std::string_view name = "GrantStore";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{defaulted<&S::rows>("rows")};
};
