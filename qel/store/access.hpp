#pragma once
// Who may reach a local endpoint, and which endpoints recently contacted which nodes:
// identity/trust/access.json and identity/trust/recent-outbound.json. Read afresh for every
// check; this system never writes them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"

namespace qel::store {

struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;
  std::vector<std::string> users;  // kept, never consulted
};

class AccessStore {
 public:
  std::vector<AccessEntry> entries;

  // A missing file is the empty store; a file that cannot be read or does not parse is an
  // error, and the caller refuses the request it was checking.
  static IoResult<AccessStore> load_from(const std::filesystem::path& path);

  const AccessEntry* find_entry(std::string_view endpoint) const;
};

struct OutboundRow {
  std::string endpoint;
  std::string node;
  uint64_t ts_ms = 0;
};

class RecentOutbound {
 public:
  std::vector<OutboundRow> rows;

  // Never fails: anything unreadable is the empty store.
  static RecentOutbound load_from(const std::filesystem::path& path);

  // Whether `endpoint` contacted `node` at most `window_ms` before `now_ms` (a contact stamped
  // in the future counts as age 0).
  bool contacted_within(std::string_view endpoint, std::string_view node, uint64_t now_ms,
                        uint64_t window_ms) const;
};

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::AccessEntry> {
  using E = qel::store::AccessEntry;
  static constexpr std::string_view name = "AccessEntry";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&E::endpoint>("endpoint"),
      defaulted<&E::nodes>("nodes"),
      defaulted<&E::users>("users"),
  };
};

template <>
struct qel::json::Schema<qel::store::AccessStore> {
  using S = qel::store::AccessStore;
  static constexpr std::string_view name = "AccessStore";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{defaulted<&S::entries>("entries")};
};

template <>
struct qel::json::Schema<qel::store::OutboundRow> {
  using R = qel::store::OutboundRow;
  static constexpr std::string_view name = "OutboundRow";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{
      required<&R::endpoint>("endpoint"),
      required<&R::node>("node"),
      required<&R::ts_ms>("ts_ms"),
  };
};

template <>
struct qel::json::Schema<qel::store::RecentOutbound> {
  using S = qel::store::RecentOutbound;
  static constexpr std::string_view name = "RecentOutbound";
  static constexpr bool allow_array = false;
  static constexpr auto fields = std::tuple{defaulted<&S::rows>("rows")};
};
