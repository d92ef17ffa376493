#pragma once
// Node identity: an Ed25519 key pair. A node is named by its public key written as 64
// lower-case hex digits (the node id), compared as exact text everywhere.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "qel/base/crypto.hpp"
#include "qel/base/result.hpp"

namespace qel::identity {

using SecretKey = qel::Ed25519Secret;
using Signature = qel::Ed25519Signature;

struct PublicKey {
  std::array<uint8_t, 32> bytes;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct IdentityError {
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };
  Kind kind;
  size_t expected = 0;  // BadLength
  size_t actual = 0;    // BadLength

  std::string to_string() const;
};

SecretKey generate_signing_key();
SecretKey signing_key_from_bytes(const std::array<uint8_t, 32>& secret);
std::array<uint8_t, 32> signing_key_secret_bytes(const SecretKey& key);
PublicKey signing_key_public(const SecretKey& key);

std::array<uint8_t, 32> public_key_bytes(const PublicKey& key);
std::string public_key_hex(const PublicKey& key);
// InvalidPublicKey unless the bytes may name a node (qel/base/node_public_key.hpp): a curve point
// of the prime-order subgroup, never one of small order.
Result<PublicKey, IdentityError> public_key_from_bytes(const std::array<uint8_t, 32>& bytes);

Signature sign_message(const SecretKey& key, std::span<const uint8_t> message);

}  // namespace qel::identity
