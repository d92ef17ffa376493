/*
 * Turns node ids into hex and back and derives them from seeds; text must decode to 32 bytes and
 * pass the curve point check to become an id.
 */
#include "qel/net/quic/node_id.hpp"

#include <sodium.h>

#include "qel/base/hex.hpp"

namespace qel::net {

std::string node_id_hex(const NodeId& id) {
  return to_hex(id);
}

std::optional<NodeId> node_id_from_hex(std::string_view text) {
  auto bytes = from_hex_exact<32>(text);
  if (!bytes || !is_valid_node_id(*bytes)) return std::nullopt;
  return *bytes;
}

bool is_valid_node_id(const NodeId& id) {
  if (sodium_init() < 0) return false;
  return crypto_core_ed25519_is_valid_point(id.data()) == 1;
}

NodeId node_id_from_seed(const NodeSeed& seed) {
  NodeId pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // Only the public half is returned, so the expanded secret key is wiped from the stack.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

}  // namespace qel::net
