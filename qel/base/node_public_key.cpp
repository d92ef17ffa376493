#include "qel/base/node_public_key.hpp"

#include <sodium.h>

#include "qel/base/hex.hpp"

namespace qel {

bool is_node_public_key(const Ed25519PublicKey& key) {
  if (sodium_init() < 0) return false;
  // Canonical, on the curve, in the prime-order subgroup and not of small order.
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::optional<Ed25519PublicKey> node_public_key_from_hex(std::string_view text) {
  if (!is_lower_hex(text)) return std::nullopt;
  auto key = from_hex_exact<32>(text);
  if (!key || !is_node_public_key(*key)) return std::nullopt;
  return key;
}

}  // namespace qel
