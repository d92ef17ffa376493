/*
 * Runs one side of the exchange from secret scalar to session key. Construction fixes the secret,
 * derives the password scalar and builds the outgoing message, so finish has everything it needs
 * once the peer's message arrives. finish strips the peer's password blinding, multiplies by the
 * own secret and hashes the result with the password, identities and both points.
 */
#include "qel/net/pairing/spake2_ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "qel/base/crypto.hpp"

namespace qel::net {
namespace {

using Point = std::array<uint8_t, crypto_core_ed25519_BYTES>;

// python-spake2's blinding points, the subgroup elements it derives from the seeds "M" and
// "N" (HKDF "SPAKE2 arbitrary element", first curve point found, multiplied by 8).
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                      0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                      0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                      0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                      0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

void ensure_sodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is
  // fatal and each constructor can call this.
  if (sodium_init() < 0) std::abort();
}

// A sends x*G + pw*M and B sends y*G + pw*N, so each side must subtract the point the other one
// added: A removes pw*N, B removes pw*M. Equal passwords leave both with x*y*G.
const Point& blinding(Spake2Side side) {
  return side == Spake2Side::A ? kM : kN;
}
const Point& unblinding(Spake2Side side) {
  return side == Spake2Side::A ? kN : kM;
}

}  // namespace

Spake2Scalar spake2_password_scalar(std::span<const uint8_t> password) {
  auto prk = hkdf_extract({}, password);
  auto wide = hkdf_expand(prk, bytes_of("SPAKE2 pw"), 48);
  // The 48 bytes fill the low end of this 64-byte buffer. The last 16 stay zero and are the most
  // significant in little-endian order, so they leave the number unchanged.
  std::array<uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> le{};
  // python reads the expansion as a big-endian number; libsodium reduces little-endian.
  std::reverse_copy(wide->begin(), wide->end(), le.begin());
  Spake2Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), le.data());
  sodium_memzero(le.data(), le.size());
  return out;
}

Spake2::Spake2(Spake2Side side, std::span<const uint8_t> password, std::vector<uint8_t> id_a,
               std::vector<uint8_t> id_b)
    : side_(side),
      password_(password.begin(), password.end()),
      id_a_(std::move(id_a)),
      id_b_(std::move(id_b)) {
  ensure_sodium();
  crypto_core_ed25519_scalar_random(secret_.data());
  compute_message();
}

Spake2::Spake2(Spake2Side side, std::span<const uint8_t> password, std::vector<uint8_t> id_a,
               std::vector<uint8_t> id_b, const Spake2Scalar& secret)
    : side_(side),
      password_(password.begin(), password.end()),
      id_a_(std::move(id_a)),
      id_b_(std::move(id_b)),
      secret_(secret) {
  ensure_sodium();
  compute_message();
}

// Move construction copies the scalar arrays, so a moved-from object still holds them and wipes
// them here, while its password vector is empty and skipped.
Spake2::~Spake2() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(pw_scalar_.data(), pw_scalar_.size());
  if (!password_.empty()) sodium_memzero(password_.data(), password_.size());
}

Spake2::Spake2(Spake2&&) noexcept = default;
Spake2& Spake2::operator=(Spake2&&) noexcept = default;

// Uses the noclamp multiplications because clamping would change bits of the scalars, and the
// blinding would no longer match what the peer removes.
void Spake2::compute_message() {
  pw_scalar_ = spake2_password_scalar(password_);
  Point xy{}, blind{}, msg{};
  // A zero scalar or an identity result has negligible probability; the message would then
  // be refused by the peer, never accepted wrongly.
  crypto_scalarmult_ed25519_base_noclamp(xy.data(), secret_.data());
  [[maybe_unused]] int rc =
      crypto_scalarmult_ed25519_noclamp(blind.data(), pw_scalar_.data(), blinding(side_).data());
  crypto_core_ed25519_add(msg.data(), xy.data(), blind.data());
  message_.clear();
  message_.push_back(static_cast<uint8_t>(side_));
  message_.insert(message_.end(), msg.begin(), msg.end());
}

Result<Spake2Key, std::string> Spake2::finish(std::span<const uint8_t> peer_message) const {
  // Checked first, so that reading the side byte and copying 32 point bytes below stay in bounds.
  if (peer_message.size() != kSpake2MessageLen) return Err{std::string("invalid length")};
  // The peer must be the opposite side: A expects 0x42, B expects 0x41.
  uint8_t expected = side_ == Spake2Side::A ? 0x42 : 0x41;
  if (peer_message[0] != expected) return Err{std::string("bad side")};
  Point inbound{};
  std::copy(peer_message.begin() + 1, peer_message.end(), inbound.begin());
  if (crypto_core_ed25519_is_valid_point(inbound.data()) != 1)
    return Err{std::string("corrupt message")};
  // A reflected point is an attack, not a peer.
  if (std::equal(inbound.begin(), inbound.end(), message_.begin() + 1))
    return Err{std::string("corrupt message")};

  // With different passwords the blinding does not cancel, yet the points normally remain valid,
  // so the outcome is a different key and not an error.
  Point unblind{}, diff{}, k{};
  if (crypto_scalarmult_ed25519_noclamp(unblind.data(), pw_scalar_.data(),
                                        unblinding(side_).data()) != 0 ||
      crypto_core_ed25519_sub(diff.data(), inbound.data(), unblind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), secret_.data(), diff.data()) != 0)
    return Err{std::string("corrupt message")};

  std::span<const uint8_t> own(message_.data() + 1, 32);
  // x_msg is A's point and y_msg B's on either side, which makes both ends hash the same order.
  std::span<const uint8_t> x_msg = side_ == Spake2Side::A ? own : std::span<const uint8_t>(inbound);
  std::span<const uint8_t> y_msg = side_ == Spake2Side::A ? std::span<const uint8_t>(inbound) : own;
  std::vector<uint8_t> transcript;
  auto append = [&](std::span<const uint8_t> b) {
    transcript.insert(transcript.end(), b.begin(), b.end());
  };
  // Hashing the variable-length inputs gives six fields of 32 bytes, 192 in all, so no length
  // prefixes are needed.
  append(sha256(password_));
  append(sha256(id_a_));
  append(sha256(id_b_));
  append(x_msg);
  append(y_msg);
  append(k);
  Spake2Key key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(k.data(), k.size());
  return key;
}

}  // namespace qel::net
