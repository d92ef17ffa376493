/*
 * Describes the update messages and how each one maps to a line of JSON. A message is a plain
 * struct held in the variant inside UpdRecord. The tagged schema supplies the `kind` that selects
 * the alternative, and the schema of that alternative lists its fields in wire order. A new
 * message therefore needs a struct, a place in the variant, a tag at the same position and a
 * schema. Each message carries `upd_id` as its first field.
 */
#pragma once
// Moving signed releases between daemons: query, offer or up-to-date, fetch, the artifact in
// chunks closed by done or err; and a status query answered by a status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::net {

// The platform whose artifacts this build asks for. A daemon names the platform it runs on,
// so a Linux daemon never fetches another platform's binary.
inline constexpr std::string_view kArtifactPlatform = "x86_64-unknown-linux-gnu";

// Callers and tests fill these structs by position, as in {"upd-1", 0, "stable"}, so reordering
// members changes what such code means.
struct UpdQuery {
  std::string upd_id;
  uint64_t current_version = 0;
  std::string channel;
  bool operator==(const UpdQuery&) const = default;
};

// The metadata stays one opaque string instead of being parsed into fields. The signature covers
// its exact text, and encoding it again could change spacing or escapes and break the match.
struct UpdOffer {
  std::string upd_id;
  std::string metadata_json;
  std::string signature_hex;
  bool operator==(const UpdOffer&) const = default;
};

// It has the same single member as a fetch and a status query, but it is a separate type so that
// the variant and the schemas can tell the three apart.
struct UpdUpToDate {
  std::string upd_id;
  bool operator==(const UpdUpToDate&) const = default;
};

struct UpdFetch {
  std::string upd_id;
  bool operator==(const UpdFetch&) const = default;
};

struct UpdFetchArtifact {
  std::string upd_id;
  std::string platform;
  bool operator==(const UpdFetchArtifact&) const = default;
};

struct UpdStatusQuery {
  std::string upd_id;
  bool operator==(const UpdStatusQuery&) const = default;
};

// Anything but the id may be unknown. An empty optional means unknown, which is not the same as
// version 0 or an empty text.
struct UpdStatus {
  std::string upd_id;
  std::optional<std::string> channel;
  std::optional<uint64_t> staged_version;
  std::optional<uint64_t> applied_version;
  std::optional<std::string> last_outcome;
  bool operator==(const UpdStatus&) const = default;
};

struct UpdChunk {
  std::string upd_id;
  // The initial value matters for code that creates the struct without arguments: a bare uint64_t
  // member would be left indeterminate.
  uint64_t offset = 0;
  // Read as plain text; the schema does not check that it can be decoded.
  std::string data_b64;
  bool operator==(const UpdChunk&) const = default;
};

struct UpdDone {
  std::string upd_id;
  uint64_t total = 0;
  bool operator==(const UpdDone&) const = default;
};

struct UpdErr {
  std::string upd_id;
  std::string message;
  bool operator==(const UpdErr&) const = default;
};

// The aliases let callers write UpdRecord::Query. Two records are equal only when they hold the
// same alternative with equal fields.
struct UpdRecord {
  using Query = UpdQuery;
  using Offer = UpdOffer;
  using UpToDate = UpdUpToDate;
  using Fetch = UpdFetch;
  using FetchArtifact = UpdFetchArtifact;
  using StatusQuery = UpdStatusQuery;
  using Status = UpdStatus;
  using Chunk = UpdChunk;
  using Done = UpdDone;
  using Err = UpdErr;

  // A default-made record holds a Query, the first alternative. The order here has to match the
  // order of the tags in the tagged schema below.
  std::variant<Query, Offer, UpToDate, Fetch, FetchArtifact, StatusQuery, Status, Chunk, Done, Err>
      value;
  bool operator==(const UpdRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

// Nothing here ties a tag to its struct except position: "query" is first like Query, and "err" is
// tenth like Err. Inserting or moving one without the other would label messages wrongly.
template <>
struct TaggedSchema<qel::net::UpdRecord> {
  static constexpr std::string_view name = "UpdRecord";
  static constexpr std::string_view tag_key = "kind";
  // The list also appears, in this order, in the error for an unknown `kind`.
  static constexpr std::array<std::string_view, 10> tags{
      "query",        "offer",  "up_to_date", "fetch", "fetch_artifact",
      "status_query", "status", "chunk",      "done",  "err"};
};

template <>
struct Schema<qel::net::UpdRecord::Query> {
  using R = qel::net::UpdRecord::Query;
  // This text ends up in error messages after the word "struct", as in "expected struct variant
  // UpdRecord::Fetch with 1 element", so changing it changes what the reader reports.
  static constexpr std::string_view name = "variant UpdRecord::Query";
  // The order sets both the order of the written keys and the positions in the array form, where a
  // query is ["query", upd_id, current_version, channel].
  static constexpr auto fields = std::tuple{
      required<&R::upd_id>("upd_id"),
      required<&R::current_version>("current_version"),
      required<&R::channel>("channel"),
  };
};

template <>
struct Schema<qel::net::UpdRecord::Offer> {
  using R = qel::net::UpdRecord::Offer;
  static constexpr std::string_view name = "variant UpdRecord::Offer";
  static constexpr auto fields = std::tuple{
      required<&R::upd_id>("upd_id"),
      required<&R::metadata_json>("metadata_json"),
      required<&R::signature_hex>("signature_hex"),
  };
};

template <>
struct Schema<qel::net::UpdRecord::UpToDate> {
  using R = qel::net::UpdRecord::UpToDate;
  static constexpr std::string_view name = "variant UpdRecord::UpToDate";
  static constexpr auto fields = std::tuple{required<&R::upd_id>("upd_id")};
};

template <>
struct Schema<qel::net::UpdRecord::Fetch> {
  using R = qel::net::UpdRecord::Fetch;
  static constexpr std::string_view name = "variant UpdRecord::Fetch";
  static constexpr auto fields = std::tuple{required<&R::upd_id>("upd_id")};
};

template <>
struct Schema<qel::net::UpdRecord::FetchArtifact> {
  using R = qel::net::UpdRecord::FetchArtifact;
  static constexpr std::string_view name = "variant UpdRecord::FetchArtifact";
  static constexpr auto fields = std::tuple{
      required<&R::upd_id>("upd_id"),
      required<&R::platform>("platform"),
  };
};

template <>
struct Schema<qel::net::UpdRecord::StatusQuery> {
  using R = qel::net::UpdRecord::StatusQuery;
  static constexpr std::string_view name = "variant UpdRecord::StatusQuery";
  static constexpr auto fields = std::tuple{required<&R::upd_id>("upd_id")};
};

template <>
struct Schema<qel::net::UpdRecord::Status> {
  using R = qel::net::UpdRecord::Status;
  static constexpr std::string_view name = "variant UpdRecord::Status";
  // The optional fields come after the required one, so an array may stop early: ["status","u"] is
  // complete. With IfNone an empty field is dropped from the object instead of being written as
  // null.
  static constexpr auto fields = std::tuple{
      required<&R::upd_id>("upd_id"),
      optional<&R::channel>("channel", Omit::IfNone),
      optional<&R::staged_version>("staged_version", Omit::IfNone),
      optional<&R::applied_version>("applied_version", Omit::IfNone),
      optional<&R::last_outcome>("last_outcome", Omit::IfNone),
  };
};

template <>
struct Schema<qel::net::UpdRecord::Chunk> {
  using R = qel::net::UpdRecord::Chunk;
  static constexpr std::string_view name = "variant UpdRecord::Chunk";
  // An offset that is negative, has a fraction or is written as text is refused, since the member
  // is a uint64_t.
  static constexpr auto fields = std::tuple{
      required<&R::upd_id>("upd_id"),
      required<&R::offset>("offset"),
      required<&R::data_b64>("data_b64"),
  };
};

template <>
struct Schema<qel::net::UpdRecord::Done> {
  using R = qel::net::UpdRecord::Done;
  static constexpr std::string_view name = "variant UpdRecord::Done";
  // A `total` of 0 is valid, but leaving it out is an error; the member's initial value does not
  // stand in for a missing key.
  static constexpr auto fields = std::tuple{
      required<&R::upd_id>("upd_id"),
      required<&R::total>("total"),
  };
};

template <>
struct Schema<qel::net::UpdRecord::Err> {
  using R = qel::net::UpdRecord::Err;
  static constexpr std::string_view name = "variant UpdRecord::Err";
  // Both fields are required, so an error without a text is refused, though the text itself may be
  // empty.
  static constexpr auto fields = std::tuple{
      required<&R::upd_id>("upd_id"),
      required<&R::message>("message"),
  };
};

}  // namespace qel::json
