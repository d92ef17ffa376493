#pragma once
// Endpoint ids (the names of agents and other endpoints) and endpoint types. The id rule
// itself lives with the stores, which need it too; this layer names it as its own.

#include <string>
#include <string_view>

#include "qel/store/endpoint_id.hpp"

namespace qel::identity {

using store::EndpointIdError;
using store::is_endpoint_id_char;
using store::kMaxEndpointIdChars;
using store::validate_endpoint_id;

struct EndpointKind {
  enum class Tag {
    ReadyAgent,
    LiveAgent,
    Psyche,
    Worker,
    QelNode,
    PresenceChannel,
    Shell,  // `text` holds the shell's name
    Other,  // `text` holds the whole type text
  };
  Tag tag;
  std::string text;

  static EndpointKind parse(std::string_view type);
  bool is_gateway() const { return tag == Tag::Other && text == "gateway"; }
  friend bool operator==(const EndpointKind&, const EndpointKind&) = default;
};

}  // namespace qel::identity
