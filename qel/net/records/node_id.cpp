/*
 * Converts node ids to and from hex through the shared key helpers, and derives an id from a seed
 * with libsodium.
 */
#include "qel/net/records/node_id.hpp"

#include <sodium.h>

#include "qel/base/hex.hpp"
#include "qel/base/node_public_key.hpp"

namespace qel::net {

std::string node_id_hex(const NodeId& id) {
  return to_hex(id);
}

std::optional<NodeId> node_id_from_hex(std::string_view text) {
  return node_public_key_from_hex(text);
}

bool is_valid_node_id(const NodeId& id) {
  return is_node_public_key(id);
}

NodeId node_id_from_seed(const NodeSeed& seed) {
  NodeId pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // The secret key is wiped because a plain memset on a dying array may be optimised away.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

}  // namespace qel::net
