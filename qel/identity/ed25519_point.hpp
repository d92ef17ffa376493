#pragma once
// Whether 32 bytes are the compressed encoding of a point on the Ed25519 curve (RFC 8032,
// 5.1.3), with no further test such as small order or subgroup membership. Node ids are judged
// by the stricter rule of qel/base/node_public_key.hpp; this decoder serves keys whose readers make
// their own further tests (release keys).

#include <array>
#include <cstdint>

namespace qel::identity {

bool ed25519_point_decodes(const std::array<uint8_t, 32>& encoded);

}  // namespace qel::identity
