/*
 * Computes and checks the keyed proofs that a peer holds a subnet's seed, and converts the records
 * that carry them to and from bytes. SeedProofContext::build derives the mesh key and gathers the
 * values of one connection, seed_proof runs an HMAC over them, and verify_seed_proof recomputes
 * the same value to compare. Both peers must put the dialer's and the acceptor's values in the
 * same slots, or their proofs will not match. No state is kept between calls.
 */
#include "qel/net/mesh/seedproof.hpp"

#include <algorithm>

#include "qel/base/byte_reader.hpp"
#include "qel/base/byte_writer.hpp"
#include "qel/base/crypto.hpp"
#include "qel/base/utf8.hpp"
#include "qel/net/pairing/labels.hpp"

namespace qel::net {
namespace {

constexpr uint8_t kTagOffer = 2;
constexpr uint8_t kTagProofs = 3;
constexpr size_t kMaxProofEntries = 2;
// Names are reserved for up to this many before they arrive; the count comes from the peer.
constexpr size_t kOfferReserve = 64;

}  // namespace

std::string_view seed_proof_role_name(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? "dialer" : "acceptor";
}

MeshKey derive_mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch) {
  ByteWriter info;
  info.raw(labels::kMeshKey);
  info.field(subnet);
  info.u64(epoch);
  auto prk = hkdf_extract({}, seed);
  // 32 bytes is far below the HKDF output limit of 255 hash blocks, so the result is used without
  // a check.
  auto okm = hkdf_expand(prk, info.bytes(), kMeshKeyLen);
  MeshKey key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  return key;
}

SeedProofContext SeedProofContext::build(std::span<const uint8_t> seed, std::string subnet,
                                         uint64_t epoch, const NodeId& dialer_key,
                                         const NodeId& acceptor_key, const ProofNonce& dialer_nonce,
                                         const ProofNonce& acceptor_nonce) {
  SeedProofContext ctx;
  // The key must be derived before the next line moves the subnet name away.
  ctx.mesh_key = derive_mesh_key(seed, subnet, epoch);
  ctx.subnet = std::move(subnet);
  ctx.epoch = epoch;
  ctx.dialer_key = dialer_key;
  ctx.acceptor_key = acceptor_key;
  ctx.dialer_nonce = dialer_nonce;
  ctx.acceptor_nonce = acceptor_nonce;
  return ctx;
}

// The order of the fields is part of the proof, so changing it breaks agreement with peers. The
// role name makes the two sides' proofs differ: one sent back to its maker does not verify as the
// other side's.
SeedProof seed_proof(const SeedProofContext& ctx, SeedProofRole role) {
  ByteWriter w;
  w.raw(labels::kSeedProof);
  w.raw(seed_proof_role_name(role));
  w.field(ctx.subnet);
  w.u64(ctx.epoch);
  w.raw(ctx.dialer_key);
  w.raw(ctx.acceptor_key);
  w.raw(ctx.dialer_nonce);
  w.raw(ctx.acceptor_nonce);
  return hmac_sha256(ctx.mesh_key, w.bytes());
}

bool verify_seed_proof(const SeedProofContext& ctx, SeedProofRole role,
                       std::span<const uint8_t> proof) {
  SeedProof expected = seed_proof(ctx, role);
  return constant_time_equal(expected, proof);
}

// Lengths are not limited here; a ProofsRecord with more than two entries would be encoded but
// refused by the decoder.
std::vector<uint8_t> encode_seed_proof_record(const SeedProofRecord& record) {
  ByteWriter w;
  if (auto* r = std::get_if<ReservedProofRecord>(&record)) {
    w.u8(r->tag);
    w.raw(r->value);
  } else if (auto* o = std::get_if<OfferRecord>(&record)) {
    w.u8(kTagOffer);
    w.raw(o->nonce);
    w.u32(static_cast<uint32_t>(o->subnets.size()));
    for (const auto& name : o->subnets) w.field(name);
  } else {
    const auto& p = std::get<ProofsRecord>(record);
    w.u8(kTagProofs);
    w.u32(static_cast<uint32_t>(p.proofs.size()));
    for (const auto& e : p.proofs) {
      w.u64(e.epoch);
      w.raw(e.proof);
    }
  }
  return w.take();
}

std::optional<SeedProofRecord> decode_seed_proof_record(std::span<const uint8_t> body) {
  ByteReader r(body);
  auto tag = r.u8();
  if (!tag) return std::nullopt;
  if (*tag == 0 || *tag == 1) {
    auto value = r.take(32);
    if (!value || !r.at_end()) return std::nullopt;
    ReservedProofRecord rec{*tag, {}};
    std::copy(value->begin(), value->end(), rec.value.begin());
    return SeedProofRecord{rec};
  }
  if (*tag == kTagOffer) {
    OfferRecord o;
    auto nonce = r.take(kProofNonceLen);
    // A missing nonce makes the count empty too, so the single test below covers both.
    auto count = nonce ? r.u32() : std::nullopt;
    if (!count) return std::nullopt;
    std::copy(nonce->begin(), nonce->end(), o.nonce.begin());
    // A huge count with a short body reserves 64 names at most and then fails at the first missing
    // one.
    o.subnets.reserve(std::min<size_t>(*count, kOfferReserve));
    for (uint32_t i = 0; i < *count; ++i) {
      auto name = r.field();
      if (!name || !is_valid_utf8(*name)) return std::nullopt;
      o.subnets.emplace_back(reinterpret_cast<const char*>(name->data()), name->size());
    }
    if (!r.at_end()) return std::nullopt;
    return SeedProofRecord{std::move(o)};
  }
  if (*tag == kTagProofs) {
    auto count = r.u32();
    if (!count || *count > kMaxProofEntries) return std::nullopt;
    // Two entries need exactly 2 * 40 = 80 bytes. This equality is what allows the unchecked
    // dereferences in the loop, and it leaves no trailing bytes to test for.
    if (r.remaining() != size_t{*count} * (8 + kSeedProofLen)) return std::nullopt;
    ProofsRecord p;
    for (uint32_t i = 0; i < *count; ++i) {
      EpochProof e;
      e.epoch = *r.u64();
      auto proof = r.take(kSeedProofLen);
      std::copy(proof->begin(), proof->end(), e.proof.begin());
      p.proofs.push_back(e);
    }
    return SeedProofRecord{std::move(p)};
  }
  return std::nullopt;
}

}  // namespace qel::net
