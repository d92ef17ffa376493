/*
 * Defines the request and reply shapes, the variant that joins them, and their JSON field lists.
 * One request type serves all three actions: the action text picks the operation and args holds
 * whatever goes with it. These types do not tie the number of arguments to the action, so that is
 * for whoever carries out the request.
 */
#pragma once
// Asking a daemon to relink, command or drive a shell it hosts, and its answer.

#include <string>
#include <variant>
#include <vector>

#include "qel/base/json.hpp"

namespace qel::net {

struct ShellLinkRequest {
  std::string owner;
  std::string shell_ref;
  std::string action;  // "relink", "cmd" or "drive"; other texts are the host's to refuse
  std::vector<std::string> args;
  std::string op_id;
  bool operator==(const ShellLinkRequest&) const = default;
};

// Holds only the result; owner, shell_ref and op_id are not echoed from the request.
struct ShellLinkReply {
  std::string outcome;
  std::string detail;
  bool operator==(const ShellLinkReply&) const = default;
};

struct ShellLinkRecord {
  using Request = ShellLinkRequest;
  using Reply = ShellLinkReply;

  std::variant<Request, Reply> value;
  bool operator==(const ShellLinkRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct TaggedSchema<qel::net::ShellLinkRecord> {
  static constexpr std::string_view name = "ShellLinkRecord";
  static constexpr std::string_view tag_key = "kind";
  // Matches the order of the variant's alternatives, so a new shape needs its tag at the same
  // position.
  static constexpr std::array<std::string_view, 2> tags{"request", "reply"};
};

template <>
struct Schema<qel::net::ShellLinkRecord::Request> {
  using R = qel::net::ShellLinkRecord::Request;
  static constexpr std::string_view name = "variant ShellLinkRecord::Request";
  // args is required like the rest, so a request without arguments still writes the key with an
  // empty list.
  static constexpr auto fields = std::tuple{
      required<&R::owner>("owner"),   required<&R::shell_ref>("shell_ref"),
      required<&R::action>("action"), required<&R::args>("args"),
      required<&R::op_id>("op_id"),
  };
};

template <>
struct Schema<qel::net::ShellLinkRecord::Reply> {
  using R = qel::net::ShellLinkRecord::Reply;
  static constexpr std::string_view name = "variant ShellLinkRecord::Reply";
  static constexpr auto fields = std::tuple{
      required<&R::outcome>("outcome"),
      required<&R::detail>("detail"),
  };
};

}  // namespace qel::json
