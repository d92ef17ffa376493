#pragma once
// Hex helpers of the release checks. Decoding names the first fault in words a user can act
// on: "hex length 127 is odd", "non-hex byte 0x67".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::daemon {

// Two lower-case digits per byte, high nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);

// Digits 0-9, a-f and A-F, high digit first; an empty text is no bytes.
Result<std::vector<uint8_t>, std::string> hex_decode(std::string_view text);

}  // namespace qel::daemon
