#pragma once
// The one rule for the Ed25519 public keys that name nodes, wherever a key is met: in a peer's
// certificate, a record, a request or a file. Every reader of a node id goes through here, so
// that a key one layer takes is never refused by another, nor the other way round.

#include <optional>
#include <string_view>

#include "qel/base/crypto.hpp"

namespace qel {

// The canonical encoding of a curve point of the large prime-order subgroup: neither of small
// order (such a key lets almost any signature verify) nor with a small-order part. Every key a
// node makes from its seed is one.
bool is_node_public_key(const Ed25519PublicKey& key);

// Exactly 64 lower-case hex digits naming such a key (ids are compared as exact text, so a
// second spelling of one id is refused rather than read as the same node).
std::optional<Ed25519PublicKey> node_public_key_from_hex(std::string_view text);

}  // namespace qel
