/*
 * Declares the two update shapes, the variant that carries either of them, and the field lists
 * that map them to JSON. Both shapes hold a subnet, which lets RegistryFeedRecord::subnet answer
 * without the caller knowing which one arrived. With no tag on the line, the remaining keys have
 * to tell the shapes apart.
 */
#pragma once
// Registry rows and node labels as they travel between daemons: one record per line, told
// apart by their keys rather than by a tag.

#include <cstdint>
#include <string>
#include <variant>

#include "qel/base/json.hpp"
#include "qel/net/records/registry.hpp"

namespace qel::net {

struct RegistryUpdate {
  std::string subnet;
  std::string endpoint_id;
  // The epoch that decides whether this row wins travels inside the instance, not beside it.
  Instance instance;

  bool operator==(const RegistryUpdate&) const = default;
};

// Apart from the subnet, these are the arguments of SubnetRegistry::set_label_if_newer.
struct NodeLabelUpdate {
  std::string subnet;
  std::string node;
  std::string label;
  uint64_t epoch = 0;

  bool operator==(const NodeLabelUpdate&) const = default;
};

struct RegistryFeedRecord {
  std::variant<RegistryUpdate, NodeLabelUpdate> value;

  const std::string& subnet() const;
  bool operator==(const RegistryFeedRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct UntaggedSchema<qel::net::RegistryFeedRecord> {
  static constexpr std::string_view name = "RegistryFeedRecord";
};

template <>
struct Schema<qel::net::RegistryUpdate> {
  using U = qel::net::RegistryUpdate;
  static constexpr std::string_view name = "RegistryUpdate";
  static constexpr auto fields = std::tuple{
      required<&U::subnet>("subnet"),
      required<&U::endpoint_id>("endpoint_id"),
      required<&U::instance>("instance"),
  };
};

template <>
struct Schema<qel::net::NodeLabelUpdate> {
  using L = qel::net::NodeLabelUpdate;
  static constexpr std::string_view name = "NodeLabelUpdate";
  // Shares only the subnet key with RegistryUpdate at the top level.
  static constexpr auto fields = std::tuple{
      required<&L::subnet>("subnet"),
      required<&L::node>("node"),
      required<&L::label>("label"),
      required<&L::epoch>("epoch"),
  };
};

}  // namespace qel::json
