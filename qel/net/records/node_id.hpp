#pragma once
// A node is named by its Ed25519 public key; its text form is 64 lower-case hex digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::net {

using NodeId = std::array<uint8_t, 32>;
// The 32 secret bytes (the Ed25519 seed) from which a node's key pair is derived.
using NodeSeed = std::array<uint8_t, 32>;

std::string node_id_hex(const NodeId& id);

// None unless the text is 64 lower-case hex digits naming a node's key
// (qel/base/node_public_key.hpp).
std::optional<NodeId> node_id_from_hex(std::string_view text);

// Whether the key may name a node: the rule of qel/base/node_public_key.hpp.
bool is_valid_node_id(const NodeId& id);

NodeId node_id_from_seed(const NodeSeed& seed);

}  // namespace qel::net
