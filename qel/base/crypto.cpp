/*
 * Wraps libsodium for SHA-256, HMAC-SHA-256, Ed25519, random bytes and comparison, and GnuTLS for
 * the SHA-1 pair. Code that enters libsodium first passes through ensure_sodium(), either directly
 * or, for Sha256Stream's other methods, in the constructor. HKDF is built on hmac_sha256 alone. A
 * library that fails to initialise or refuses a hash ends the process, whereas unsuitable input
 * comes back as an Err or false.
 */
#include "qel/base/crypto.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel/base/fatal.hpp"
#include "qel/base/hex.hpp"

namespace qel {
namespace {

[[noreturn]] void crypto_fatal(const char* what) {
  fatal(std::string("FATAL: ") + what);
}

// sodium_init() is itself safe to call from many threads, but a function-local static makes
// the once-only intent plain and keeps the check off every later call.
void ensure_sodium() {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result
  // counts as failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) crypto_fatal("libsodium failed to initialise");
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  ensure_sodium();
  Sha256Digest out;
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  return to_hex(sha256(bytes));
}

// The header reserves raw storage for the state because it can't name libsodium's type. This stops
// the build if that type outgrows the buffer or its alignment, which the reinterpret_casts below
// rely on.
static_assert(sizeof(crypto_hash_sha256_state) <= 128 && alignof(crypto_hash_sha256_state) <= 16);

Sha256Stream::Sha256Stream() {
  ensure_sodium();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

void Sha256Stream::update(std::span<const uint8_t> bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()),
                            bytes.data(), bytes.size());
}

Sha256Digest Sha256Stream::finish() {
  auto* state = reinterpret_cast<crypto_hash_sha256_state*>(state_.data());
  Sha256Digest out;
  crypto_hash_sha256_final(state, out.data());
  // A finished state can't be fed again, so it is set up anew here and the next update() begins a
  // fresh message.
  crypto_hash_sha256_init(state);
  return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  ensure_sodium();
  // The streaming form accepts keys of any length (longer ones are hashed first, as HMAC
  // requires); the one-shot form insists on exactly 32 bytes.
  crypto_auth_hmacsha256_state state;
  static constexpr uint8_t kNoKey = 0;  // libsodium wants a pointer even for an empty key
  crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Sha256Digest out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key. sodium_memzero is used because a plain memset just before
  // return may be optimised away.
  sodium_memzero(&state, sizeof state);
  return out;
}

// The salt takes HMAC's key position and the input key material is the message, not the other way
// round.
Sha256Digest hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static constexpr std::array<uint8_t, 32> kZeroSalt{};
  return hmac_sha256(salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt, ikm);
}

Result<std::vector<uint8_t>, std::string> hkdf_expand(std::span<const uint8_t> prk,
                                                      std::span<const uint8_t> info,
                                                      size_t length) {
  constexpr size_t kHashLen = 32;
  // The block counter is one byte and starts at 1, so at most 255 blocks of 32 bytes exist: 8160
  // in total.
  if (length > 255 * kHashLen)
    return Err{"HKDF output length " + std::to_string(length) + " exceeds 8160 bytes"};
  std::vector<uint8_t> okm;
  okm.reserve(length);
  std::vector<uint8_t> block;  // T(i-1) || info || i
  Sha256Digest t{};
  // Each round appends up to 32 bytes: a length of 42 takes 32, then 10. At 8160 bytes the counter
  // wraps to 0 after block 255, but the output is full by then and the loop ends. A length of 0
  // never enters it.
  for (uint8_t i = 1; okm.size() < length; ++i) {
    block.clear();
    // There is no block before the first, so round 1 hashes only info and the counter.
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hmac_sha256(prk, block);
    size_t take = std::min(kHashLen, length - okm.size());
    okm.insert(okm.end(), t.begin(), t.begin() + take);
  }
  // Both buffers still hold output key material or input to it; the caller gets the only copy
  // meant to last.
  sodium_memzero(t.data(), t.size());
  if (!block.empty()) sodium_memzero(block.data(), block.size());
  return okm;
}

Sha1Digest sha1(std::span<const uint8_t> bytes) {
  Sha1Digest out;
  if (gnutls_hash_fast(GNUTLS_DIG_SHA1, bytes.data(), bytes.size(), out.data()) < 0)
    crypto_fatal("GnuTLS refused SHA-1");
  return out;
}

Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Sha1Digest out;
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), message.data(), message.size(),
                       out.data()) < 0)
    crypto_fatal("GnuTLS refused HMAC-SHA-1");
  return out;
}

Ed25519Secret::Ed25519Secret(const Ed25519Seed& seed) {
  // Ties the fixed array sizes in the header to libsodium's constants, since the calls below pass
  // bare pointers without lengths.
  static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_SEEDBYTES == 32 &&
                crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
  ensure_sodium();
  // libsodium insists on writing the public key separately, but the second half of expanded_
  // already holds it, which is where public_key() reads it.
  Ed25519PublicKey ignored;
  crypto_sign_seed_keypair(ignored.data(), expanded_.data(), seed.data());
}

Ed25519Secret::~Ed25519Secret() {
  sodium_memzero(expanded_.data(), expanded_.size());
}

Ed25519Secret Ed25519Secret::generate() {
  Ed25519Seed seed;
  fill_random(seed);
  Ed25519Secret secret(seed);
  // The secret keeps its own copy of the seed inside expanded_, so this temporary one is wiped.
  sodium_memzero(seed.data(), seed.size());
  return secret;
}

// Returns a plain array that the destructor doesn't cover; wiping it is up to the caller.
Ed25519Seed Ed25519Secret::seed() const {
  Ed25519Seed out;
  std::memcpy(out.data(), expanded_.data(), out.size());
  return out;
}

Ed25519PublicKey Ed25519Secret::public_key() const {
  Ed25519PublicKey out;
  std::memcpy(out.data(), expanded_.data() + 32, out.size());
  return out;
}

Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> message) {
  ensure_sodium();
  Ed25519Signature out;
  // The null argument declines the signature length, which is 64 bytes as asserted in the
  // constructor.
  crypto_sign_detached(out.data(), nullptr, message.data(), message.size(),
                       secret.expanded_.data());
  return out;
}

bool ed25519_has_small_order(const Ed25519PublicKey& public_key) {
  ensure_sodium();
  // Three doublings are the multiplication by 8. libsodium's addition checks that both inputs
  // lie on the curve and nothing more, so it takes every point, small order or not.
  std::array<uint8_t, 32> point = public_key;
  std::array<uint8_t, 32> doubled;
  // The point goes from P to 2P, 4P and 8P. A failed addition means the input was no curve point,
  // which answers false.
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(doubled.data(), point.data(), point.data()) != 0) return false;
    point = doubled;
  }
  // The neutral element has y = 1, and the encoding is y in little-endian order, hence a 1
  // followed by 31 zero bytes.
  static constexpr std::array<uint8_t, 32> kNeutral = {1};
  return point == kNeutral;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  ensure_sodium();
  // libsodium receives only a pointer and reads 64 bytes from it, so a shorter span has to be
  // turned away first.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

void fill_random(std::span<uint8_t> out) {
  if (out.empty()) return;  // an empty span may carry a null pointer, which libsodium forbids
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  fill_random(out);
  return out;
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal, and their pointers, possibly null, never reach libsodium.
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qel
