/*
 * Holds the hash, MAC, key derivation and signature functions to published test vectors, then
 * checks properties no vector shows: streaming in pieces, output bounds, and refusal of altered
 * input. Expected values are lowercase hex, so binary results pass through to_hex before they are
 * compared, and hex inputs are turned to bytes first. The random and generated values differ from
 * run to run, so those tests compare results with each other instead of with fixed text.
 */
#include "qel/base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/hex.hpp"

namespace qel {
namespace {

// For literals known to be well formed: the result is unwrapped with no check, so a mistyped
// vector shows up here and not as a wrong digest.
std::vector<uint8_t> unhex(std::string_view text) {
  return from_hex(text).value();
}
std::vector<uint8_t> repeat(uint8_t byte, size_t n) {
  return std::vector<uint8_t>(n, byte);
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("abc")), sha256_hex("abc"));
}

TEST(Sha256, StreamedPiecesGiveTheDigestOfTheWhole) {
  std::string whole;
  for (int i = 0; i < 1000; ++i) whole += std::to_string(i * 7919);
  Sha256Stream stream;
  // Piece sizes run 1, 4, 13, 40, 24, 73 and so on, so pieces end at varied places within
  // SHA-256's 64-byte blocks. The remainder plus one keeps each step between 1 and 97, never 0, so
  // the loop always moves on; substr cuts the last piece to what is left. The position must
  // advance by the old step before the step changes, or bytes would be skipped.
  for (size_t at = 0, step = 1; at < whole.size(); at += step, step = step * 3 % 97 + 1)
    stream.update(bytes_of(std::string_view(whole).substr(at, step)));
  EXPECT_EQ(to_hex(stream.finish()), sha256_hex(whole));
  // It starts over after finishing.
  stream.update(bytes_of("abc"));
  EXPECT_EQ(to_hex(stream.finish()), sha256_hex("abc"));
  // Nothing was fed since the last finish, so this is the digest of no bytes, which shows that
  // "abc" left nothing behind.
  EXPECT_EQ(to_hex(stream.finish()), sha256_hex(""));
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::vector<uint8_t> key;
    std::string message;
    const char* mac;
  };
  const Case cases[] = {
      {repeat(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_hex(hmac_sha256(c.key, bytes_of(c.message))), c.mac) << c.message;
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  EXPECT_EQ(to_hex(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, Rfc5869Case1) {
  auto prk = hkdf_extract(unhex("000102030405060708090a0b0c"), repeat(0x0b, 22));
  EXPECT_EQ(to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes is more than one 32-byte HMAC output, so the second block, chained on the first,
  // gives the last 10.
  auto okm = hkdf_expand(prk, unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, OutputLengthIsBoundedAndPrefixStable) {
  auto prk = hkdf_extract({}, bytes_of("input"));
  // HKDF numbers its blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, is the
  // most it can give; one byte more is an error, not a shortened result.
  auto longest = hkdf_expand(prk, {}, 255 * 32);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), 8160u);
  // 33 bytes takes one byte from the second block, so the prefix comparison crosses a block
  // boundary.
  auto short_one = hkdf_expand(prk, {}, 33);
  ASSERT_TRUE(short_one.ok());
  EXPECT_TRUE(std::equal(short_one->begin(), short_one->end(), longest->begin()));
  EXPECT_TRUE(hkdf_expand(prk, {}, 0)->empty());
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * 32 + 1).ok());
}

TEST(Sha1, KnownAnswers) {
  EXPECT_EQ(to_hex(sha1(bytes_of("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 2202 case 1, and the HMAC behind RFC 6238's first TOTP step.
  EXPECT_EQ(to_hex(hmac_sha1(repeat(0x0b, 20), bytes_of("Hi There"))),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  // The counter is the HMAC message as eight big-endian bytes, so the value 1 sits in the last
  // one.
  const uint8_t counter_one[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(to_hex(hmac_sha1(bytes_of("12345678901234567890"), counter_one)),
            "75a48a19d4cbe100644e8ac1397eea747a2d33ab");
}

TEST(Ed25519, Rfc8032Test1) {
  auto seed =
      from_hex_exact<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Ed25519Secret secret(*seed);
  EXPECT_EQ(secret.seed(), *seed);
  EXPECT_EQ(to_hex(secret.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = ed25519_sign(secret, {});
  EXPECT_EQ(to_hex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(secret.public_key(), {}, signature));
}

TEST(Ed25519, VerifyRefusesAnythingAltered) {
  auto secret = Ed25519Secret::generate();
  auto other = Ed25519Secret::generate();
  auto message = bytes_of("release 1.2.3");
  auto signature = ed25519_sign(secret, message);
  ASSERT_TRUE(ed25519_verify(secret.public_key(), message, signature));

  auto flipped = signature;
  // One bit changed in the first half of the 64-byte signature, with its length kept, must be
  // enough to fail.
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(secret.public_key(), message, flipped));
  EXPECT_FALSE(ed25519_verify(secret.public_key(), bytes_of("release 1.2.4"), signature));
  EXPECT_FALSE(ed25519_verify(other.public_key(), message, signature));
  // A signature one byte short is refused as a plain false.
  EXPECT_FALSE(
      ed25519_verify(secret.public_key(), message, std::span<const uint8_t>(signature).first(63)));
  EXPECT_FALSE(ed25519_verify(Ed25519PublicKey{}, message, signature));
}

TEST(Random, FillsAndDiffers) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws match by chance once in 2^256, so equality here means the generator repeats
  // itself.
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
}

TEST(ConstantTimeEqual, ComparesContentsAndLengths) {
  EXPECT_TRUE(constant_time_equal(bytes_of("seed"), bytes_of("seed")));
  EXPECT_FALSE(constant_time_equal(bytes_of("seed"), bytes_of("seeD")));
  // Equal over the shorter length, so only the length check can tell these apart.
  EXPECT_FALSE(constant_time_equal(bytes_of("seed"), bytes_of("seeds")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace qel
