/*
 * Parses unsigned decimals strictly: one bad character or an overflow rejects the whole text.
 */
#include "qel/base/decimal.hpp"

#include <limits>

namespace qel {

std::optional<uint64_t> parse_decimal_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
    // passes and gives the maximum, while 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  // Only one sign is removed, so "+" alone and "++7" both fail in the digit parser.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal_digits(text);
}

}  // namespace qel
