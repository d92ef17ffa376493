#pragma once
// Proof that a peer holds a subnet's seed without showing it: a per-subnet, per-epoch mesh key
// derived from the seed, and an HMAC under it over everything that names this one connection
// (both keys, both fresh nonces, the prover's role). Pure computations, plus the binary
// records of the proof exchange.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/net/host/net_host.hpp"
#include "qel/net/records/node_id.hpp"

namespace qel::net {

inline constexpr size_t kMeshKeyLen = 32;
inline constexpr size_t kSeedProofLen = 32;
inline constexpr size_t kProofNonceLen = 32;
using MeshKey = std::array<uint8_t, kMeshKeyLen>;
using SeedProof = std::array<uint8_t, kSeedProofLen>;
using ProofNonce = std::array<uint8_t, kProofNonceLen>;

// "dialer" or "acceptor".
std::string_view seed_proof_role_name(SeedProofRole role);

MeshKey derive_mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch);

struct SeedProofContext {
  std::string subnet;
  uint64_t epoch = 0;
  NodeId dialer_key{};
  NodeId acceptor_key{};
  ProofNonce dialer_nonce{};
  ProofNonce acceptor_nonce{};
  MeshKey mesh_key{};

  static SeedProofContext build(std::span<const uint8_t> seed, std::string subnet, uint64_t epoch,
                                const NodeId& dialer_key, const NodeId& acceptor_key,
                                const ProofNonce& dialer_nonce, const ProofNonce& acceptor_nonce);
};

SeedProof seed_proof(const SeedProofContext& ctx, SeedProofRole role);
// `role` is the prover's; constant time; a proof of another length never verifies.
bool verify_seed_proof(const SeedProofContext& ctx, SeedProofRole role,
                       std::span<const uint8_t> proof);

struct ReservedProofRecord {
  uint8_t tag = 0;  // 0 or 1
  std::array<uint8_t, 32> value{};
  bool operator==(const ReservedProofRecord&) const = default;
};
struct OfferRecord {
  ProofNonce nonce{};
  std::vector<std::string> subnets;
  bool operator==(const OfferRecord&) const = default;
};
struct EpochProof {
  uint64_t epoch = 0;
  SeedProof proof{};
  bool operator==(const EpochProof&) const = default;
};
struct ProofsRecord {
  std::vector<EpochProof> proofs;  // at most 2
  bool operator==(const ProofsRecord&) const = default;
};
using SeedProofRecord = std::variant<ReservedProofRecord, OfferRecord, ProofsRecord>;

std::vector<uint8_t> encode_seed_proof_record(const SeedProofRecord& record);
// None unless the body is exactly one well-formed record.
std::optional<SeedProofRecord> decode_seed_proof_record(std::span<const uint8_t> body);

}  // namespace qel::net
