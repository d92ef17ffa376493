#pragma once
// Why binding an endpoint or connecting to a peer failed, with the transport's own text.

#include <string>

namespace qel::net {

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Connect;
  std::string text;
  // The caller's deadline passed before the connection was confirmed; the half-made
  // connection has been closed.
  bool deadline_expired = false;

  static EndpointError bind(std::string text) { return {Kind::Bind, std::move(text), false}; }
  static EndpointError connect(std::string text) { return {Kind::Connect, std::move(text), false}; }

  // "endpoint bind failed: {}" or "connect failed: {}".
  std::string to_string() const {
    return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text;
  }
};

}  // namespace qel::net
