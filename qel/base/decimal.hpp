#pragma once
// Unsigned decimal numbers as our files, headers, settings and addresses spell them: the one
// parser, so that "+7", " 7" and "7x" mean the same everywhere.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qel {

// ASCII digits only, at most 18446744073709551615; nothing else (no sign, no space).
std::optional<uint64_t> parse_decimal_digits(std::string_view text);

// The same with one optional leading '+'.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

// ASCII digits only, and a value T holds (never negative, even for a signed T): pids, counts,
// sizes read from names and files.
template <class T>
std::optional<T> parse_decimal_digits_as(std::string_view text) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  const auto value = parse_decimal_digits(text);
  if (!value || *value > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(*value);
}

}  // namespace qel
