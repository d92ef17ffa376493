#pragma once
// Whether 32 bytes are the compressed encoding of a point on the Ed25519 curve (RFC 8032,
// 5.1.3), with no further test such as small order or subgroup membership. libsodium only
// offers the stricter test, which would refuse some keys a peer may legitimately hold.

#include <array>
#include <cstdint>

namespace qel::proto {

bool ed25519_point_decodes(const std::array<uint8_t, 32>& encoded);

}  // namespace qel::proto
