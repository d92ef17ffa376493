/*
 * Wraps the base library's Ed25519 operations in the identity types. Public keys arise in two
 * ways: signing_key_public takes one from a secret key without a further test, while
 * public_key_from_bytes tests bytes from elsewhere and reports a refusal as an error value.
 */
#include "qel/identity/identity.hpp"

#include "qel/base/hex.hpp"
#include "qel/base/node_public_key.hpp"

namespace qel::identity {

std::string IdentityError::to_string() const {
  switch (kind) {
    case Kind::InvalidHex:
      return "invalid hex";
    case Kind::BadLength:
      return "bad length: expected " + std::to_string(expected) + " bytes, got " +
             std::to_string(actual);
    case Kind::InvalidPublicKey:
      return "invalid ed25519 public key";
  }
  // Reached only by a kind outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "invalid ed25519 public key";
}

SecretKey generate_signing_key() {
  return SecretKey::generate();
}

SecretKey signing_key_from_bytes(const std::array<uint8_t, 32>& secret) {
  return SecretKey(secret);
}

std::array<uint8_t, 32> signing_key_secret_bytes(const SecretKey& key) {
  return key.seed();
}

PublicKey signing_key_public(const SecretKey& key) {
  return PublicKey{key.public_key()};
}

std::array<uint8_t, 32> public_key_bytes(const PublicKey& key) {
  return key.bytes;
}

std::string public_key_hex(const PublicKey& key) {
  return to_hex(key.bytes);
}

Result<PublicKey, IdentityError> public_key_from_bytes(const std::array<uint8_t, 32>& bytes) {
  // PublicKey is a plain aggregate that anyone can fill, so this test protects only keys built
  // through here.
  if (!is_node_public_key(bytes)) return Err{IdentityError{IdentityError::Kind::InvalidPublicKey}};
  return PublicKey{bytes};
}

Signature sign_message(const SecretKey& key, std::span<const uint8_t> message) {
  return qel::ed25519_sign(key, message);
}

}  // namespace qel::identity
