#include "qel/base/base64.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace qel {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesTheRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(b64_encode(std::string_view(plain)), encoded) << plain;
    auto decoded = b64_decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain)) << encoded;
  }
}

TEST(Base64, UsesPlusAndSlashAndRoundTripsEveryByte) {
  EXPECT_EQ(b64_encode(std::vector<uint8_t>{0xfb, 0xff, 0xbf}), "+/+/");
  std::vector<uint8_t> all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b * 7 + round));
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::vector<uint8_t> part(all.begin(), all.begin() + len);
    auto decoded = b64_decode(b64_encode(part));
    ASSERT_TRUE(decoded.ok()) << len;
    EXPECT_EQ(*decoded, part) << len;
  }
}

// Texts of every length around the sizes that are decoded many symbols at a time, from bytes
// with every value, read back whole.
TEST(Base64, EveryLengthRoundTripsAcrossWideBlocks) {
  std::vector<uint8_t> bytes;
  for (size_t len = 0; len <= 400; ++len) {
    auto decoded = b64_decode(b64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << len;
    ASSERT_EQ(*decoded, bytes) << len;
    bytes.push_back(static_cast<uint8_t>(len * 151 + 7));
  }
}

// The text of a byte string built six bits at a time, the slow way, to hold the fast encoders to.
std::string reference_encode(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const size_t bits = bytes.size() * 8;
  for (size_t at = 0; at < bits; at += 6) {
    unsigned value = 0;
    for (size_t b = at; b < at + 6; ++b) {
      const bool set = b < bits && (bytes[b / 8] >> (7 - b % 8) & 1);
      value = value << 1 | (set ? 1u : 0u);
    }
    out += kAlphabet[value];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Every length around the sizes that are encoded many bytes at a time, each of the three runs
// of bytes putting every six-bit value at every place of a group, and appended after text
// that is already there.
TEST(Base64, EveryLengthEncodesAsTheSlowEncoderDoes) {
  for (int run = 0; run < 3; ++run) {
    std::vector<uint8_t> bytes;
    for (size_t len = 0; len <= 400; ++len) {
      ASSERT_EQ(b64_encode(bytes), reference_encode(bytes)) << run << " " << len;
      std::string appended = "ab";
      b64_encode_append(appended, bytes);
      ASSERT_EQ(appended, "ab" + reference_encode(bytes)) << run << " " << len;
      bytes.push_back(run == 0   ? static_cast<uint8_t>(len * 151 + 7)
                      : run == 1 ? uint8_t{0xff}
                                 : static_cast<uint8_t>(len % 3 == 0   ? 0xfb
                                                        : len % 3 == 1 ? 0xef
                                                                       : 0xbe));
    }
  }
}

// Every byte value at places before, inside and after wide blocks of a long text: refused
// exactly when it is no symbol, naming it and its offset as a short text would.
TEST(Base64, ABadByteAnywhereInALongTextIsNamedWithItsOffset) {
  std::vector<uint8_t> bytes(96);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::string good = b64_encode(bytes);  // 128 symbols, no padding
  for (int b = 0; b < 256; ++b) {
    const bool symbol = std::isalnum(b) || b == '+' || b == '/';
    for (size_t at : {0, 5, 31, 32, 47, 63, 64, 95, 100, 115, 116, 123}) {
      std::string text = good;
      text[at] = static_cast<char>(b);
      auto r = b64_decode(text);
      if (symbol) {
        ASSERT_TRUE(r.ok()) << b << " at " << at;
        EXPECT_EQ(b64_encode(*r), text) << b << " at " << at;
      } else {
        ASSERT_FALSE(r.ok()) << b << " at " << at;
        EXPECT_EQ(r.error(),
                  "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(at) + ".");
      }
    }
  }
}

TEST(Base64, AFullOutputChunkFitsItsStatedSize) {
  std::vector<uint8_t> chunk(8192, 0xa5);
  std::string text = b64_encode(chunk);
  EXPECT_EQ(text.size(), 10924u);
  EXPECT_EQ(*b64_decode(text), chunk);
}

struct Refusal {
  const char* text;
  const char* error;
};

TEST(Base64, RefusesNonCanonicalText) {
  const Refusal cases[] = {
      // Characters outside the alphabet, with their byte value and offset.
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9vYmF5\n", "Invalid symbol 10, offset 8."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
      // "=" where padding may not stand, and symbols after it.
      {"=m9v", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zg=A", "Invalid symbol 65, offset 3."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      // A last group of one symbol cannot make a byte.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // Padding missing or short.
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // Unused low bits of the last symbol must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zv==", "Invalid last symbol 118, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
  };
  for (const auto& c : cases) {
    auto r = b64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Base64, RefusesANulInsideTheText) {
  auto r = b64_decode(std::string_view("Zm\0v", 4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid symbol 0, offset 2.");
}

TEST(Base64, EveryLastSymbolWithSpareBitsIsRefused) {
  for (uint8_t c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    std::string two = std::string("Q") + static_cast<char>(c) + "==";
    std::string three = std::string("QQ") + static_cast<char>(c) + "=";
    // Alphabet index: only multiples of 16 (two symbols) or of 4 (three) leave zero bits.
    auto index = b64_decode(std::string("AAA") + static_cast<char>(c)).value()[2];
    EXPECT_EQ(b64_decode(two).ok(), index % 16 == 0) << two;
    EXPECT_EQ(b64_decode(three).ok(), index % 4 == 0) << three;
  }
}

}  // namespace
}  // namespace qel
