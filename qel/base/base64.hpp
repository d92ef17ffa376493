#pragma once
// Base64 with the standard alphabet and "=" padding, decoded strictly: only the one canonical
// text of each byte string is accepted, so a text and its bytes always map one to one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel {

std::string b64_encode(std::span<const uint8_t> bytes);
// Appends the text to `out`, for callers that keep one buffer for many encodings.
void b64_encode_append(std::string& out, std::span<const uint8_t> bytes);
inline std::string b64_encode(std::string_view bytes) {
  return b64_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The error is one of "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." and "Invalid padding".
Result<std::vector<uint8_t>, std::string> b64_decode(std::string_view text);

}  // namespace qel
