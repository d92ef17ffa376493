/*
 * Describes the file transfer messages and how they map to lines of JSON. XferRecord holds one of
 * five structs; the tagged schema gives the `kind` for each, and the struct's own schema gives its
 * fields in wire order. `xfer_id` is in all five and is what links chunks and their closing record
 * to the request that began the transfer.
 */
#pragma once
// File transfer between daemons: fetch or push, the file in chunks, closed by done or err.

#include <cstdint>
#include <string>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::net {

// `endpoint` reads as empty when absent; the serving daemon refuses an empty one.
struct XferFetch {
  std::string path;
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const XferFetch&) const = default;
};

// A push states its total up front, while a fetch has none to give. The total is required, so a
// push without it is refused, but 0 is accepted.
struct XferPush {
  std::string path;
  uint64_t total = 0;
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const XferPush&) const = default;
};

// Chunks carry neither path nor endpoint, so a receiver has to find those through `xfer_id`.
struct XferChunk {
  std::string xfer_id;
  uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const XferChunk&) const = default;
};

struct XferDone {
  std::string xfer_id;
  uint64_t total = 0;
  bool operator==(const XferDone&) const = default;
};

struct XferErr {
  std::string xfer_id;
  std::string message;
  bool operator==(const XferErr&) const = default;
};

struct XferRecord {
  using Fetch = XferFetch;
  using Push = XferPush;
  using Chunk = XferChunk;
  using Done = XferDone;
  using Err = XferErr;

  // Starts out as a Fetch when default-made. Keep the order in step with the tags below, since
  // position is all that links the two.
  std::variant<Fetch, Push, Chunk, Done, Err> value;
  bool operator==(const XferRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct TaggedSchema<qel::net::XferRecord> {
  static constexpr std::string_view name = "XferRecord";
  static constexpr std::string_view tag_key = "kind";
  // Tags are matched exactly, so "FETCH" is an unknown variant.
  static constexpr std::array<std::string_view, 5> tags{"fetch", "push", "chunk", "done", "err"};
};

template <>
struct Schema<qel::net::XferRecord::Fetch> {
  using R = qel::net::XferRecord::Fetch;
  static constexpr std::string_view name = "variant XferRecord::Fetch";
  // A defaulted field is a plain string, not an optional: absent gives "", null is an error, and
  // it is written even when empty. It stands last so that the array ["fetch","p","x"] can leave it
  // off.
  static constexpr auto fields = std::tuple{
      required<&R::path>("path"),
      required<&R::xfer_id>("xfer_id"),
      defaulted<&R::endpoint>("endpoint"),
  };
};

template <>
struct Schema<qel::net::XferRecord::Push> {
  using R = qel::net::XferRecord::Push;
  static constexpr std::string_view name = "variant XferRecord::Push";
  // In array form the total comes second, before the id: ["push", path, total, xfer_id], with the
  // endpoint optional after it.
  static constexpr auto fields = std::tuple{
      required<&R::path>("path"),
      required<&R::total>("total"),
      required<&R::xfer_id>("xfer_id"),
      defaulted<&R::endpoint>("endpoint"),
  };
};

template <>
struct Schema<qel::net::XferRecord::Chunk> {
  using R = qel::net::XferRecord::Chunk;
  static constexpr std::string_view name = "variant XferRecord::Chunk";
  // Here the id comes first, unlike in fetch and push, where the path does. Array readers depend
  // on that position.
  static constexpr auto fields = std::tuple{
      required<&R::xfer_id>("xfer_id"),
      required<&R::offset>("offset"),
      required<&R::data_b64>("data_b64"),
  };
};

template <>
struct Schema<qel::net::XferRecord::Done> {
  using R = qel::net::XferRecord::Done;
  static constexpr std::string_view name = "variant XferRecord::Done";
  // ["done","x",5] fills both fields; a further element is refused with length 3, because extra
  // positions are not ignored as extra keys are.
  static constexpr auto fields = std::tuple{
      required<&R::xfer_id>("xfer_id"),
      required<&R::total>("total"),
  };
};

template <>
struct Schema<qel::net::XferRecord::Err> {
  using R = qel::net::XferRecord::Err;
  static constexpr std::string_view name = "variant XferRecord::Err";
  // With no default for the message, ["err","x"] fails with length 1 where 2 elements are
  // expected.
  static constexpr auto fields = std::tuple{
      required<&R::xfer_id>("xfer_id"),
      required<&R::message>("message"),
  };
};

}  // namespace qel::json
