/*
 * Writes bytes as lower-case hex and reads hex text back into bytes. The decoder checks the length
 * before any digit, then goes left to right and stops at the first bad character. from_hex runs
 * the same decoder and drops the reason.
 */
#include "qel/base/hex.hpp"

#include <utility>

namespace qel {
namespace {
// Gives 0 to 15, or -1 for a character that is no hex digit; decode_hex must test for -1 before
// joining two nibbles.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string HexFault::to_string() const {
  if (kind == Kind::OddLength) return "hex length " + std::to_string(length) + " is odd";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "non-hex byte 0x";
  // The high digit is left out when it is zero: a newline prints as 0xa, 'g' as 0x67.
  if (byte >= 16) text.push_back(kDigits[byte >> 4]);
  text.push_back(kDigits[byte & 15]);
  return text;
}

Result<std::vector<uint8_t>, HexFault> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Err{HexFault{HexFault::Kind::OddLength, text.size(), 0}};
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto high = static_cast<unsigned char>(text[2 * i]);
    const auto low = static_cast<unsigned char>(text[2 * i + 1]);
    const int hi = nibble(static_cast<char>(high));
    if (hi < 0) return Err{HexFault{HexFault::Kind::NonHexByte, 0, high}};
    const int lo = nibble(static_cast<char>(low));
    if (lo < 0) return Err{HexFault{HexFault::Kind::NonHexByte, 0, low}};
    // "4f" gives 4 << 4 | 15 = 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// Looks at digits only, so an empty text or one of odd length passes.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace qel
