#pragma once
// Fixed-width big-endian integers in a byte buffer: the one place our binary formats (local
// frames, the pairing wire, the seed proof, SNTP) spell them.

#include <cstdint>

namespace qel {

inline void store_u32_be(void* at, uint32_t v) {
  auto* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void store_u64_be(void* at, uint64_t v) {
  auto* p = static_cast<uint8_t*>(at);
  store_u32_be(p, static_cast<uint32_t>(v >> 32));
  store_u32_be(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t load_u32_be(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t load_u64_be(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return (uint64_t{load_u32_be(p)} << 32) | load_u32_be(p + 4);
}

}  // namespace qel
