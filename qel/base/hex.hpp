#pragma once
// Lower-case hexadecimal, high nibble first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel {

std::string to_hex(std::span<const uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Why a text is not hex: the first fault, in words a user can act on ("hex length 127 is
// odd", "non-hex byte 0x67").
struct HexFault {
  enum class Kind { OddLength, NonHexByte };
  Kind kind = Kind::OddLength;
  size_t length = 0;       // of the whole text, for OddLength
  unsigned char byte = 0;  // the first one that is not a digit, for NonHexByte
  std::string to_string() const;
};

// Accepts upper and lower case; an empty text is no bytes.
Result<std::vector<uint8_t>, HexFault> decode_hex(std::string_view text);
// The same without saying why: none on odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Exactly N bytes written as 2N digits, or none.
template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_exact(std::string_view text);

bool is_lower_hex(std::string_view text);

}  // namespace qel

#include <array>

namespace qel {
template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_exact(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}
}  // namespace qel
