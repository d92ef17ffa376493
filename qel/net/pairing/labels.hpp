#pragma once
// The fixed ASCII labels that open the inputs of our hashes, MACs and key derivations. Every
// daemon must use exactly these bytes: changing one splits the mesh into two that cannot pair
// or prove membership to each other.

#include <string_view>

namespace qel::net::labels {

// SPAKE2 identity of each side of a pairing ceremony.
inline constexpr std::string_view kPairingIdentity = "qel-core/pair/spake2-identity/v1";
// HMAC input of the key-confirmation tags.
inline constexpr std::string_view kPairingConfirm = "qel-core/pair/key-confirm/v1";
// Hash input of the per-step rendezvous secret.
inline constexpr std::string_view kRendezvous = "qel-core/pair/rendezvous/v1";
// Hash input that turns a rendezvous secret into the meet endpoint's Ed25519 seed.
inline constexpr std::string_view kMeetIdentity = "qel-core/pair/meet-identity/v1";
// HKDF info of the per-subnet, per-epoch mesh key.
inline constexpr std::string_view kMeshKey = "qel-core/mesh/mesh-key/v1";
// HMAC input of a seed proof.
inline constexpr std::string_view kSeedProof = "qel-core/mesh/seed-proof/v1";

}  // namespace qel::net::labels
