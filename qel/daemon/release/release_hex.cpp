/*
 * Turns bytes into hex text and back, with errors as plain text; hex_decode stops at the first
 * fault, checking the length before any digit.
 */
#include "qel/daemon/release/release_hex.hpp"

#include "qel/base/hex.hpp"

namespace qel::daemon {
namespace {

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string non_hex(unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "non-hex byte 0x";
  // A byte under 16 gets one digit: 0x0a reads "0xa".
  if (c >= 16) text.push_back(kDigits[c >> 4]);
  text.push_back(kDigits[c & 15]);
  return text;
}

}  // namespace

std::string hex_lower(std::span<const uint8_t> bytes) {
  return to_hex(bytes);
}

Result<std::vector<uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err{"hex length " + std::to_string(text.size()) + " is odd"};
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps i + 1 in range.
  for (size_t i = 0; i < text.size(); i += 2) {
    const auto high = static_cast<unsigned char>(text[i]);
    const auto low = static_cast<unsigned char>(text[i + 1]);
    const int h = digit_value(high);
    if (h < 0) return Err{non_hex(high)};
    const int l = digit_value(low);
    if (l < 0) return Err{non_hex(low)};
    // For "4f", h is 4 and l is 15, giving 79.
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return out;
}

}  // namespace qel::daemon
