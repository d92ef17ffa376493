/*
 * Parses a release key's hex text, refusing with a Malformed error at the first check that fails:
 * hex, length, curve point, then order.
 */
#include "qel/daemon/release/release_key.hpp"

#include <algorithm>

#include "qel/base/hex.hpp"
#include "qel/identity/ed25519_point.hpp"

namespace qel::daemon {
namespace {

ReleaseError malformed(std::string detail) {
  return ReleaseError{ReleaseError::Malformed{std::move(detail)}};
}

}  // namespace

Result<Ed25519PublicKey, ReleaseError> parse_release_key(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return Err{malformed(bytes.error().to_string())};
  // Must come before the copy: key has a fixed size, and longer input would be written past its
  // end.
  if (bytes->size() != 32)
    return Err{malformed("public key is " + std::to_string(bytes->size()) + " bytes, want 32")};
  Ed25519PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!identity::ed25519_point_decodes(key))
    return Err{malformed("public key is not a point on the Ed25519 curve")};
  if (ed25519_has_small_order(key)) return Err{malformed("public key has small order")};
  return key;
}

}  // namespace qel::daemon
