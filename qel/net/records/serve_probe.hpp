/*
 * Defines a one-field question and a one-field answer, joined in a variant so that either can
 * travel as the same record type. The kind key says which of the two a line holds, and the schemas
 * below name the single field that goes with it.
 */
#pragma once
// Asking a daemon whether it serves a subnet, and its yes or no.

#include <string>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::net {

struct ServeProbeRequest {
  std::string serve_probe;  // the subnet's name
  bool operator==(const ServeProbeRequest&) const = default;
};

struct ServeProbeReply {
  // A reply built without a value says no.
  bool serving = false;
  bool operator==(const ServeProbeReply&) const = default;
};

struct ServeProbeRecord {
  using Request = ServeProbeRequest;
  using Reply = ServeProbeReply;

  std::variant<Request, Reply> value;
  bool operator==(const ServeProbeRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct TaggedSchema<qel::net::ServeProbeRecord> {
  static constexpr std::string_view name = "ServeProbeRecord";
  static constexpr std::string_view tag_key = "kind";
  // Same order as the variant's alternatives: request is index 0, reply is index 1.
  static constexpr std::array<std::string_view, 2> tags{"request", "reply"};
};

template <>
struct Schema<qel::net::ServeProbeRecord::Request> {
  using R = qel::net::ServeProbeRecord::Request;
  static constexpr std::string_view name = "variant ServeProbeRecord::Request";
  static constexpr auto fields = std::tuple{required<&R::serve_probe>("serve_probe")};
};

template <>
struct Schema<qel::net::ServeProbeRecord::Reply> {
  using R = qel::net::ServeProbeRecord::Reply;
  static constexpr std::string_view name = "variant ServeProbeRecord::Reply";
  // Marked required, not defaulted, so the initial false above does not stand in for an answer
  // left out of the line.
  static constexpr auto fields = std::tuple{required<&R::serving>("serving")};
};

}  // namespace qel::json
