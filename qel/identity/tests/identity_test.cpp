/*
 * Checks node identity keys from generation to error text. Keys go from secret bytes to a public
 * key and its hex name, signatures are compared with a published RFC 8032 vector, and 32-byte
 * strings are put to two readers of differing strictness. The point decoder only asks whether the
 * bytes are a canonical curve point, while the public key parser also refuses points of small or
 * mixed order. libsodium serves as an independent reference for the decoder on random input.
 */
#include "qel/identity/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "qel/base/hex.hpp"
#include "qel/base/testing/node_public_key_cases.hpp"
#include "qel/identity/ed25519_point.hpp"

namespace qel::identity {
namespace {

// The result is dereferenced unchecked, so pass only literals of exactly 64 hex digits.
std::array<uint8_t, 32> bytes_from_hex(const char* hex) {
  return *qel::from_hex_exact<32>(hex);
}

TEST(Identity, KeysRoundTripAndNameTheNodeInLowerHex) {
  const SecretKey key = generate_signing_key();
  const auto secret = signing_key_secret_bytes(key);
  const SecretKey again = signing_key_from_bytes(secret);
  EXPECT_EQ(signing_key_public(again), signing_key_public(key));
  const std::string id = public_key_hex(signing_key_public(key));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto parsed = public_key_from_bytes(public_key_bytes(signing_key_public(key)));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, signing_key_public(key));
}

TEST(Identity, SignsPerRfc8032) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const SecretKey key = signing_key_from_bytes(
      bytes_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(public_key_hex(signing_key_public(key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The empty braces are the empty message; the 64-byte signature prints as 128 hex digits.
  const auto sig = sign_message(key, {});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// The curve-point decoder alone (release keys add their own small-order test to it).
TEST(Identity, PointDecodingTable) {
  // Encodings are little-endian, with the sign of x in the top bit of the last byte. With p =
  // 2^255 - 19, "ed ff .. 7f" is p itself, and "ec ff .. 7f" is p - 1, that is -1. For y = 1 the
  // only x is 0, which has no negative form, so the set sign bit is refused.
  const struct {
    const char* what;
    const char* hex;
    bool decodes;
  } cases[] = {
      {"neutral point (y = 1)", "0100000000000000000000000000000000000000000000000000000000000000",
       true},
      {"y = 1 with the sign bit set",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = -1, a small-order point",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p, not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      {"y = 2, not on the curve",
       "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"RFC 8032 public key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ed25519_point_decodes(bytes_from_hex(c.hex)), c.decodes);
  }
}

// A public key is read by the same rule as every node id: a point that merely decodes, of
// small or mixed order, is refused.
TEST(Identity, PublicKeysFollowTheNodeKeyRule) {
  for (const auto& c : test_support::node_public_key_cases()) {
    auto bytes = qel::from_hex_exact<32>(c.hex);
    // The shared table may hold hex that does not make 32 bytes; such a row cannot reach a parser
    // that takes a fixed array.
    if (!bytes) continue;
    SCOPED_TRACE(c.what);
    auto key = public_key_from_bytes(*bytes);
    EXPECT_EQ(key.ok(), c.bytes_name_node);
    if (!key.ok()) EXPECT_EQ(key.error().to_string(), "invalid ed25519 public key");
  }
}

// libsodium's stricter test (it also refuses small-order and mixed-order points) must never
// accept what ours refuses; and about half of all 32-byte strings are curve points.
TEST(Identity, PointDecodingAgreesWithLibsodiumOnRandomInput) {
  // sodium_init gives 0 on the first call and 1 when already initialised; only a negative value is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  int decodes = 0;
  for (int i = 0; i < 2000; ++i) {
    std::array<uint8_t, 32> candidate;
    randombytes_buf(candidate.data(), candidate.size());
    const bool ours = ed25519_point_decodes(candidate);
    // Checked one way only: a small-order point may pass our decoder and still be refused by
    // libsodium.
    if (crypto_core_ed25519_is_valid_point(candidate.data())) {
      EXPECT_TRUE(ours) << i;
    }
    decodes += ours;
  }
  // About 1000 of 2000 are expected with a standard deviation near 22, so these bounds lie some
  // nine deviations out and chance will not trip them.
  EXPECT_GT(decodes, 800);
  EXPECT_LT(decodes, 1200);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(ed25519_point_decodes(signing_key_public(generate_signing_key()).bytes));
  }
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ((IdentityError{IdentityError::Kind::InvalidHex}.to_string()), "invalid hex");
  // The first number is the expected length, the second the one received.
  EXPECT_EQ((IdentityError{IdentityError::Kind::BadLength, 32, 31}.to_string()),
            "bad length: expected 32 bytes, got 31");
}

}  // namespace
}  // namespace qel::identity
