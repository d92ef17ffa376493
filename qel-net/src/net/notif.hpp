#pragma once
// The notification rows of a subnet as a feed from one daemon to another, one row per line.

#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "qel/net/net/tagged_union.hpp"

namespace qel::net {

// The stored notification row, as it travels. (The notification store keeps the same fields;
// until it exists this is the one definition.)
struct NotifRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;  // the notification's own kind, not the record's tag
  std::string from_id;
  std::string body;
  uint64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;  // session names, ascending byte order
  uint64_t last_surfaced_ms = 0;

  bool operator==(const NotifRow&) const = default;
};

struct NotifFeedRow {
  NotifRow row;
  bool operator==(const NotifFeedRow&) const = default;
};

struct NotifRecord {
  using Row = NotifFeedRow;

  std::variant<Row> value;
  bool operator==(const NotifRecord&) const = default;
};

template <>
struct TaggedSchema<NotifRecord> {
  static constexpr std::string_view name = "NotifRecord";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 1> tags{"row"};
};

// A set of texts as a JSON array: written in ascending order, read with repeats collapsed.
struct StringSetCodec {
  static std::string expected() { return "a sequence"; }
  static json::ReadStatus read(const json::Value& v, std::set<std::string>& out,
                               const json::ReadOptions&);
  template <class W>
  static void write(W& w, const std::set<std::string>& set) {
    w.begin_array();
    for (const std::string& s : set) w.string(s);
    w.end_array();
  }
};

}  // namespace qel::net

namespace qel::json {

template <>
struct Schema<qel::net::NotifRow> {
  using R = qel::net::NotifRow;
  static constexpr std::string_view name = "NotifRow";
  static constexpr auto fields = std::tuple{
      required<&R::notif_id>("notif_id"),
      required<&R::subnet>("subnet"),
      required<&R::kind>("kind"),
      required<&R::from_id>("from_id"),
      required<&R::body>("body"),
      required<&R::created_ms>("created_ms"),
      required<&R::dismissed>("dismissed"),
      required<&R::seen, qel::net::StringSetCodec>("seen"),
      required<&R::last_surfaced_ms>("last_surfaced_ms"),
  };
};

template <>
struct Schema<qel::net::NotifRecord::Row> {
  using R = qel::net::NotifRecord::Row;
  static constexpr std::string_view name = "variant NotifRecord::Row";
  static constexpr auto fields = std::tuple{required<&R::row>("row")};
};

}  // namespace qel::json
