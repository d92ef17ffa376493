#pragma once
// Asymmetric SPAKE2 over the Ed25519 group, byte-compatible with python-spake2 0.8 (its M and
// N points, its HKDF-derived password scalar, its SHA-256 transcript): a 33-byte message of a
// side byte ('A' or 'B') and a compressed point, and a 32-byte session key. Both sides pass
// the same password and the same two identities.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::net {

inline constexpr size_t kSpake2MessageLen = 33;
using Spake2Key = std::array<uint8_t, 32>;
using Spake2Scalar = std::array<uint8_t, 32>;  // little-endian, reduced modulo the group order

enum class Spake2Side : uint8_t { A = 0x41, B = 0x42 };

// The password scalar: HKDF-SHA-256 (empty salt, info "SPAKE2 pw") to 48 bytes, read
// big-endian and reduced modulo the group order.
Spake2Scalar spake2_password_scalar(std::span<const uint8_t> password);

class Spake2 {
 public:
  // A fresh secret scalar from the system's secure generator.
  Spake2(Spake2Side side, std::span<const uint8_t> password, std::vector<uint8_t> id_a,
         std::vector<uint8_t> id_b);
  // A given secret scalar, for known-answer tests only.
  Spake2(Spake2Side side, std::span<const uint8_t> password, std::vector<uint8_t> id_a,
         std::vector<uint8_t> id_b, const Spake2Scalar& secret);
  ~Spake2();
  Spake2(Spake2&&) noexcept;
  Spake2& operator=(Spake2&&) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  const std::vector<uint8_t>& message() const { return message_; }
  // The session key, or "invalid length", "bad side" or "corrupt message".
  Result<Spake2Key, std::string> finish(std::span<const uint8_t> peer_message) const;

 private:
  void compute_message();

  Spake2Side side_;
  std::vector<uint8_t> password_;
  std::vector<uint8_t> id_a_;
  std::vector<uint8_t> id_b_;
  Spake2Scalar pw_scalar_{};
  Spake2Scalar secret_{};
  std::vector<uint8_t> message_;
};

}  // namespace qel::net
