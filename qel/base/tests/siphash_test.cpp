/*
 * Checks SipHasher against fixed 64-bit outputs and against itself. The first two tests pin the
 * result for a given round count, key and message; the third needs no known value, since it
 * compares hashers fed the same bytes in different pieces. Hashers are built fresh for each
 * message, because writes add to one running stream.
 */
#include "qel/base/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qel {
namespace {

// The key is read as two little-endian words, so key byte 00 is the lowest byte of this one and
// key byte 08 the lowest of kReferenceK1.
constexpr uint64_t kReferenceK0 = 0x0706050403020100ULL;  // key bytes 00 01 .. 0f
constexpr uint64_t kReferenceK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
  // The published SipHash-2-4 outputs for messages 00, 00 01, ... under key 00 .. 0f. The same
  // code with other round counts is SipHash-c-d.
  const std::vector<std::pair<size_t, uint64_t>> vectors = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
      {63, 0x958a324ceb064572ULL},
  };
  std::vector<uint8_t> message(64);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  // Lengths 7, 8, 15 and 16 sit on both sides of SipHash's eight-byte block edge.
  for (const auto& [length, expected] : vectors) {
    SipHasher hasher(2, 4, kReferenceK0, kReferenceK1);
    hasher.write(std::span<const uint8_t>(message.data(), length));
    EXPECT_EQ(hasher.finish(), expected) << "length " << length;
  }
}

TEST(SipHash, OneThreeWithZeroKey) {
  SipHasher empty = siphash13();
  EXPECT_EQ(empty.finish(), 0xd1fba762150c532cULL);
  SipHasher word = siphash13();
  word.write("siphash");
  EXPECT_EQ(word.finish(), 0x8264ceeccb16bcbeULL);
}

TEST(SipHash, HashDoesNotDependOnHowTheStreamIsCut) {
  std::vector<uint8_t> message(37);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
  SipHasher whole = siphash13();
  whole.write(message);
  // Cut 13 leaves five bytes of a block pending for the second write to complete; cut 0 makes the
  // first write empty.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8}, size_t{13}, size_t{36}}) {
    SipHasher parts = siphash13();
    parts.write(std::span<const uint8_t>(message.data(), cut));
    parts.write(std::span<const uint8_t>(message.data() + cut, message.size() - cut));
    // finish() is called on `whole` in each round, so it must give the same answer when repeated.
    EXPECT_EQ(parts.finish(), whole.finish()) << "cut at " << cut;
  }
  SipHasher integer = siphash13();
  integer.write_u64_le(0x0807060504030201ULL);
  SipHasher bytes = siphash13();
  bytes.write(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(integer.finish(), bytes.finish());
}

}  // namespace
}  // namespace qel
