/*
 * Defines a request and a reply, wraps them in one variant, and describes each to the JSON layer.
 * The kind key names the shape, and the remaining keys are that shape's own fields. Both event and
 * outcome are plain strings here, so no fixed set of values is enforced by these types.
 */
#pragma once
// Asking a daemon to suspend or wake one of its sessions, and its answer.

#include <string>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::net {

struct RestRequest {
  std::string endpoint;
  std::string event;  // "suspend" or "wake"; other texts are the host's to refuse
  std::string op_id;
  bool operator==(const RestRequest&) const = default;
};

// Carries no op_id, so nothing in the reply itself says which request it answers.
struct RestReply {
  std::string outcome;
  std::string detail;
  bool operator==(const RestReply&) const = default;
};

struct RestRecord {
  using Request = RestRequest;
  using Reply = RestReply;

  // A default-built record holds an empty Request.
  std::variant<Request, Reply> value;
  bool operator==(const RestRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct TaggedSchema<qel::net::RestRecord> {
  static constexpr std::string_view name = "RestRecord";
  static constexpr std::string_view tag_key = "kind";
  // Listed in the order of the variant's alternatives; keep the two in step when adding a shape.
  static constexpr std::array<std::string_view, 2> tags{"request", "reply"};
};

template <>
struct Schema<qel::net::RestRecord::Request> {
  using R = qel::net::RestRecord::Request;
  static constexpr std::string_view name = "variant RestRecord::Request";
  static constexpr auto fields = std::tuple{
      required<&R::endpoint>("endpoint"),
      required<&R::event>("event"),
      required<&R::op_id>("op_id"),
  };
};

template <>
struct Schema<qel::net::RestRecord::Reply> {
  using R = qel::net::RestRecord::Reply;
  static constexpr std::string_view name = "variant RestRecord::Reply";
  static constexpr auto fields = std::tuple{
      required<&R::outcome>("outcome"),
      required<&R::detail>("detail"),
  };
};

}  // namespace qel::json
