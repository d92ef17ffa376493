#pragma once
// Thin wrappers over libsodium and GnuTLS for the primitives the daemon needs: SHA-256,
// HMAC-SHA-256, HKDF-SHA-256, SHA-1 and HMAC-SHA-1 (TOTP), Ed25519, random bytes and
// constant-time comparison. Neither library's headers leak out of this file's .cpp.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Sha256Digest sha256(std::span<const uint8_t> bytes);
inline Sha256Digest sha256(std::string_view bytes) {
  return sha256(bytes_of(bytes));
}
// 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(bytes_of(bytes));
}

// SHA-256 of bytes that arrive piece by piece, so that large inputs are never held whole.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::span<const uint8_t> bytes);
  // The digest of everything given; the stream starts over afterwards.
  Sha256Digest finish();

 private:
  alignas(16) std::array<uint8_t, 128> state_;  // libsodium's crypto_hash_sha256_state
};

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// HKDF with HMAC-SHA-256. An empty salt stands for 32 zero bytes.
Sha256Digest hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// Fails when `length` exceeds 255 * 32 bytes, the most HKDF can give.
Result<std::vector<uint8_t>, std::string> hkdf_expand(std::span<const uint8_t> prk,
                                                      std::span<const uint8_t> info, size_t length);

Sha1Digest sha1(std::span<const uint8_t> bytes);
Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> message);

// An Ed25519 signing key, derived from its 32-byte seed. The key material is wiped when the
// object goes away.
class Ed25519Secret {
 public:
  explicit Ed25519Secret(const Ed25519Seed& seed);
  Ed25519Secret(const Ed25519Secret& other) = default;
  Ed25519Secret& operator=(const Ed25519Secret& other) = default;
  ~Ed25519Secret();

  static Ed25519Secret generate();

  Ed25519Seed seed() const;
  Ed25519PublicKey public_key() const;

 private:
  friend Ed25519Signature ed25519_sign(const Ed25519Secret& secret,
                                       std::span<const uint8_t> message);
  std::array<uint8_t, 64> expanded_;  // seed followed by the public key
};

Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> message);
// Whether a public key that decodes to a curve point has small order (multiplying it by the
// cofactor 8 gives the neutral element). Such a key lets almost any signature verify for some
// messages, so a verifier that is handed keys refuses them. False for 32 bytes that are no point.
bool ed25519_has_small_order(const Ed25519PublicKey& public_key);

// False for a wrong signature, a signature of the wrong length, or an invalid public key.
// Strict: a small-order key, a small-order R or a non-canonical S never verifies.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

// From the operating system's secure generator.
void fill_random(std::span<uint8_t> out);
std::vector<uint8_t> random_bytes(size_t n);

// Time depends only on the lengths, never on the contents; different lengths compare unequal.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace qel
