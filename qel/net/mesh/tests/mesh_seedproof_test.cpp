// Seed proofs and their records: what a proof binds, and what the decoder refuses.

#include <gtest/gtest.h>

#include "qel/net/mesh/seedproof.hpp"

namespace qel::net {
namespace {

std::vector<uint8_t> seed20(uint8_t fill) {
  return std::vector<uint8_t>(20, fill);
}

// Builds a context from fixed inputs. The two keys and the two nonces have different fills, so
// swapping either pair really changes the context, and the defaults let a case vary a single
// input.
SeedProofContext ctx(std::vector<uint8_t> seed = seed20(1), std::string subnet = "home",
                     uint64_t epoch = 3) {
  NodeId dk{}, ak{};
  dk.fill(0xd1);
  ak.fill(0xa1);
  ProofNonce dn{}, an{};
  dn.fill(0x0d);
  an.fill(0x0a);
  return SeedProofContext::build(seed, std::move(subnet), epoch, dk, ak, dn, an);
}

// One dialer proof over the base context is checked against contexts that differ in one respect,
// and must fail against them all.
TEST(SeedProof, BindsRoleKeysNoncesEpochAndSubnet) {
  auto base = ctx();
  auto dialer_proof = seed_proof(base, SeedProofRole::Dialer);
  EXPECT_NE(dialer_proof, seed_proof(base, SeedProofRole::Acceptor));
  EXPECT_TRUE(verify_seed_proof(base, SeedProofRole::Dialer, dialer_proof));
  EXPECT_FALSE(verify_seed_proof(base, SeedProofRole::Acceptor, dialer_proof));

  auto nonces = base;
  std::swap(nonces.dialer_nonce, nonces.acceptor_nonce);
  auto keys = base;
  std::swap(keys.dialer_key, keys.acceptor_key);
  auto other_conn = base;
  // A single flipped bit in one nonce stands for a second connection, on which a proof from the
  // first must not verify.
  other_conn.acceptor_nonce[0] ^= 1;
  struct Case {
    const char* name;
    SeedProofContext c;
  } cases[] = {{"nonces swapped", nonces},
               {"keys swapped", keys},
               {"other connection", other_conn},
               {"epoch", ctx(seed20(1), "home", 4)},
               {"subnet byte", ctx(seed20(1), "homf", 3)},
               {"seed", ctx(seed20(2))}};
  for (const auto& c : cases)
    EXPECT_FALSE(verify_seed_proof(c.c, SeedProofRole::Dialer, dialer_proof)) << c.name;
  // A proof one byte short must fail, even though the bytes it does have are right.
  EXPECT_FALSE(
      verify_seed_proof(base, SeedProofRole::Dialer,
                        std::span<const uint8_t>(dialer_proof.data(), dialer_proof.size() - 1)));
}

TEST(MeshKey, AnySeedLengthAndDistinctInputs) {
  auto a = derive_mesh_key(seed20(1), "home", 1);
  EXPECT_EQ(a, derive_mesh_key(seed20(1), "home", 1));
  // Same fill, but 32 bytes instead of 20: the seed's length alone must change the key.
  EXPECT_NE(a, derive_mesh_key(std::vector<uint8_t>(32, 1), "home", 1));
  EXPECT_NE(a, derive_mesh_key(seed20(1), "home", 2));
  EXPECT_NE(a, derive_mesh_key(seed20(1), "hom", 1));
}

std::vector<uint8_t> with_tag(uint8_t tag, std::vector<uint8_t> rest) {
  rest.insert(rest.begin(), tag);
  return rest;
}

TEST(SeedProofRecord, EveryKindRoundTrips) {
  ReservedProofRecord reserved{1, {}};
  reserved.value.fill(9);
  // The unsorted, empty and repeated names must come back as they are: the codec neither sorts nor
  // removes duplicates, which is left to the exchange.
  OfferRecord offer{{}, {"beta", "", "alpha", "beta"}};
  offer.nonce.fill(4);
  ProofsRecord proofs{{{7, {}}, {6, {}}}};
  proofs.proofs[0].proof.fill(1);
  std::vector<SeedProofRecord> records = {reserved, offer, OfferRecord{}, proofs, ProofsRecord{}};
  for (const auto& r : records) {
    auto back = decode_seed_proof_record(encode_seed_proof_record(r));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == r);
  }
}

TEST(SeedProofRecord, MalformedBodiesHaveNoRecord) {
  auto offer_empty = encode_seed_proof_record(OfferRecord{});
  // 1 tag byte, 32 nonce bytes and a 4-byte count of 0 make 37. The offsets used below depend on
  // this layout.
  ASSERT_EQ(offer_empty.size(), 37u);
  auto offer_one = encode_seed_proof_record(OfferRecord{{}, {"a"}});
  auto bad_utf8 = offer_one;
  // The last byte is the name's only character, and 0xff cannot occur in UTF-8.
  bad_utf8.back() = 0xff;
  auto trailing = offer_one;
  trailing.push_back(0);
  auto three = with_tag(3, {0, 0, 0, 3});
  // Pads the body to 125 bytes, 5 for tag and count plus three times 40, so that it is not refused
  // merely for being short.
  three.resize(5 + 3 * 40, 0);
  std::vector<uint8_t> huge_count = offer_empty;
  // Byte 33 is the top byte of the count, which becomes 0xff000000 with no names behind it.
  huge_count[33] = 0xff;
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"empty", {}},
      {"tag 4", with_tag(4, std::vector<uint8_t>(32, 0))},
      {"reserved short", with_tag(1, std::vector<uint8_t>(31, 0))},
      {"reserved long", with_tag(1, std::vector<uint8_t>(33, 0))},
      {"offer 35", std::vector<uint8_t>(offer_empty.begin(), offer_empty.end() - 1)},
      {"offer trailing byte", trailing},
      {"offer bad utf8", bad_utf8},
      {"offer name past end", std::vector<uint8_t>(offer_one.begin(), offer_one.end() - 1)},
      {"offer huge count", huge_count},
      {"proofs count 3", three},
      {"proofs short entry", with_tag(3, {0, 0, 0, 1, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_seed_proof_record(c.body)) << c.name;
  // An offer naming no subnets is a valid record, unlike the bodies above.
  auto empty = decode_seed_proof_record(offer_empty);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<OfferRecord>(*empty).subnets.empty());
}

}  // namespace
}  // namespace qel::net
