#pragma once
// Which instances run where in one subnet: rows per endpoint id, one per node, and the label
// each node goes by. Copies on different daemons converge without coordination because a row
// or a label is only ever replaced by one carrying a strictly greater epoch.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/result.hpp"

namespace qel::net {

enum class Status : uint8_t { Active = 0, Dormant = 1, Suspended = 2, Offline = 3 };

bool is_online(Status s);

// One instance of one endpoint id on one node; the endpoint id is the key it is held under.
struct Instance {
  std::string node;
  Status status = Status::Active;
  uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

enum class UpsertOutcome : uint8_t { Inserted = 0, Updated = 1, Stale = 2, Skipped = 3 };

// An endpoint id may live on one node only; `nodes` are the other nodes holding it.
struct EndpointIdCollision {
  std::string endpoint_id;
  std::vector<std::string> nodes;

  std::string to_string() const;
};

using UpsertResult = Result<UpsertOutcome, EndpointIdCollision>;

struct SubnetRegistry {
  // Keys compare byte by byte, so both maps iterate in ascending UTF-8 order. An id repeated
  // inside its map keeps the later value; either map given twice refuses the registry.
  std::map<std::string, std::vector<Instance>, std::less<>> by_id;
  std::map<std::string, NodeLabel, std::less<>> node_labels;

  const std::map<std::string, std::vector<Instance>, std::less<>>& iter_rows() const {
    return by_id;
  }
  std::span<const Instance> rows_for(std::string_view endpoint_id) const;

  UpsertOutcome upsert_if_newer(const std::string& endpoint_id, Instance row);
  UpsertOutcome set_label_if_newer(const std::string& node_id, std::string label, uint64_t epoch);
  UpsertResult upsert_checked(const std::string& endpoint_id, Instance row);

  // Publishes one of this node's own rows unless the endpoint is hidden in the subnet.
  // `visibility` answers is_hidden(endpoint_id, subnet, hide_new_endpoints).
  template <class Visibility>
  UpsertResult apply_update(const Visibility& visibility, std::string_view subnet,
                            bool hide_new_endpoints, const std::string& endpoint_id, Instance row) {
    if (visibility.is_hidden(endpoint_id, subnet, hide_new_endpoints))
      return UpsertOutcome::Skipped;
    return upsert_checked(endpoint_id, std::move(row));
  }

  // Drops every row whose node the predicate names, and every endpoint id left without
  // rows; labels stay. Returns the number of rows dropped.
  size_t remove_rows_where(const std::function<bool(const std::string& node)>& goes);

  bool operator==(const SubnetRegistry&) const = default;
};

// The first 8 characters of an id, for status lines; never splits a character.
std::string short_id(std::string_view id);

}  // namespace qel::net

namespace qel::json {

template <>
struct EnumSchema<qel::net::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr std::array<std::pair<qel::net::Status, std::string_view>, 4> variants{{
      {qel::net::Status::Active, "Active"},
      {qel::net::Status::Dormant, "Dormant"},
      {qel::net::Status::Suspended, "Suspended"},
      {qel::net::Status::Offline, "Offline"},
  }};
};

template <>
struct Schema<qel::net::Instance> {
  using I = qel::net::Instance;
  static constexpr std::string_view name = "Instance";
  static constexpr auto fields = std::tuple{
      required<&I::node>("node"),
      required<&I::status>("status"),
      required<&I::epoch>("epoch"),
      optional<&I::resources>("resources", Omit::IfNone),
      optional<&I::last_active_ms>("last_active_ms", Omit::IfNone),
      defaulted<&I::shell_adapters>("shell_adapters", Omit::IfEmpty),
      optional<&I::node_label>("node_label", Omit::IfNone),
      optional<&I::machine_id>("machine_id", Omit::IfNone),
      optional<&I::endpoint_type>("endpoint_type", Omit::IfNone),
  };
};

template <>
struct Schema<qel::net::NodeLabel> {
  using L = qel::net::NodeLabel;
  static constexpr std::string_view name = "NodeLabel";
  static constexpr auto fields = std::tuple{
      required<&L::label>("label"),
      required<&L::epoch>("epoch"),
  };
};

template <>
struct Schema<qel::net::SubnetRegistry> {
  using R = qel::net::SubnetRegistry;
  static constexpr std::string_view name = "SubnetRegistry";
  static constexpr auto fields = std::tuple{
      defaulted<&R::by_id, LaterValueWins<decltype(R::by_id)>>("by_id"),
      defaulted<&R::node_labels, LaterValueWins<decltype(R::node_labels)>>("node_labels"),
  };
};

}  // namespace qel::json
