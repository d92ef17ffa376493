#pragma once
// The notification rows of a subnet as a feed from one daemon to another, one row per line.

#include <variant>

#include "qel/base/json.hpp"
#include "qel/store/notif.hpp"

namespace qel::net {

// The stored notification row travels as it is kept.
using NotifRow = qel::store::NotifRow;

struct NotifFeedRow {
  NotifRow row;
  bool operator==(const NotifFeedRow&) const = default;
};

struct NotifRecord {
  using Row = NotifFeedRow;

  std::variant<Row> value;
  bool operator==(const NotifRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct TaggedSchema<qel::net::NotifRecord> {
  static constexpr std::string_view name = "NotifRecord";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 1> tags{"row"};
};

template <>
struct Schema<qel::net::NotifRecord::Row> {
  using R = qel::net::NotifRecord::Row;
  static constexpr std::string_view name = "variant NotifRecord::Row";
  static constexpr auto fields = std::tuple{required<&R::row>("row")};
};

}  // namespace qel::json
