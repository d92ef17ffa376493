#pragma once
// A message for an agent on this machine from an agent on another, one per line. No tag:
// a stream of them is recognised by its keys. This system only reads it.

#include <string>

#include "qel/base/json.hpp"

namespace qel::net {

struct WanMessage {
  std::string target;
  std::string from;
  std::string body;
  std::string op_id;  // text on the wire, never a number

  bool operator==(const WanMessage&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct Schema<qel::net::WanMessage> {
  using M = qel::net::WanMessage;
  static constexpr std::string_view name = "WanMessage";
  static constexpr auto fields = std::tuple{
      required<&M::target>("target"),
      required<&M::from>("from"),
      required<&M::body>("body"),
      required<&M::op_id>("op_id"),
  };
};

}  // namespace qel::json
