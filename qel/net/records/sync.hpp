#pragma once
// Exchanging context branches as one git bundle: a request with the tips the requester holds,
// then a denial of what is not shared, and the bundle in chunks closed by done, or an err.
// Branch names and tips are carried as they came; whoever acts on them validates them.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::net {

struct SyncRequest {
  std::string sync_id;
  std::vector<std::string> refs;
  // Written in ascending byte order of keys; a branch given twice keeps its later tip.
  std::map<std::string, std::string> have_tips;
  bool operator==(const SyncRequest&) const = default;
};

struct SyncDeny {
  std::string sync_id;
  std::vector<std::string> refs;
  std::string message;
  bool operator==(const SyncDeny&) const = default;
};

struct SyncChunk {
  std::string sync_id;
  uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const SyncChunk&) const = default;
};

struct SyncDone {
  std::string sync_id;
  uint64_t total = 0;
  std::vector<std::string> refs;
  bool operator==(const SyncDone&) const = default;
};

struct SyncErr {
  std::string sync_id;
  std::string message;
  bool operator==(const SyncErr&) const = default;
};

struct SyncRecord {
  using Request = SyncRequest;
  using Deny = SyncDeny;
  using Chunk = SyncChunk;
  using Done = SyncDone;
  using Err = SyncErr;

  std::variant<Request, Deny, Chunk, Done, Err> value;
  bool operator==(const SyncRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct TaggedSchema<qel::net::SyncRecord> {
  static constexpr std::string_view name = "SyncRecord";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 5> tags{"request", "deny", "chunk", "done", "err"};
};

template <>
struct Schema<qel::net::SyncRecord::Request> {
  using R = qel::net::SyncRecord::Request;
  static constexpr std::string_view name = "variant SyncRecord::Request";
  static constexpr auto fields = std::tuple{
      required<&R::sync_id>("sync_id"),
      required<&R::refs>("refs"),
      required<&R::have_tips, LaterValueWins<decltype(R::have_tips)>>("have_tips"),
  };
};

template <>
struct Schema<qel::net::SyncRecord::Deny> {
  using R = qel::net::SyncRecord::Deny;
  static constexpr std::string_view name = "variant SyncRecord::Deny";
  static constexpr auto fields = std::tuple{
      required<&R::sync_id>("sync_id"),
      required<&R::refs>("refs"),
      required<&R::message>("message"),
  };
};

template <>
struct Schema<qel::net::SyncRecord::Chunk> {
  using R = qel::net::SyncRecord::Chunk;
  static constexpr std::string_view name = "variant SyncRecord::Chunk";
  static constexpr auto fields = std::tuple{
      required<&R::sync_id>("sync_id"),
      required<&R::offset>("offset"),
      required<&R::data_b64>("data_b64"),
  };
};

template <>
struct Schema<qel::net::SyncRecord::Done> {
  using R = qel::net::SyncRecord::Done;
  static constexpr std::string_view name = "variant SyncRecord::Done";
  static constexpr auto fields = std::tuple{
      required<&R::sync_id>("sync_id"),
      required<&R::total>("total"),
      required<&R::refs>("refs"),
  };
};

template <>
struct Schema<qel::net::SyncRecord::Err> {
  using R = qel::net::SyncRecord::Err;
  static constexpr std::string_view name = "variant SyncRecord::Err";
  static constexpr auto fields = std::tuple{
      required<&R::sync_id>("sync_id"),
      required<&R::message>("message"),
  };
};

}  // namespace qel::json
