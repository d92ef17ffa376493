#pragma once
// UTF-8 checks for text that arrives as raw bytes (program output, peer records): well-formed
// means RFC 3629, so no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel {

bool is_valid_utf8(std::string_view bytes);

// The well-formed multi-byte sequence that starts at `bytes[i]`: its length, or 0 when it is
// ill-formed, in which case `*ill_formed` (when given) is the maximal subpart to replace.
size_t utf8_sequence_length(std::string_view bytes, size_t i, size_t* ill_formed = nullptr);
inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
  return is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The code point that starts at `bytes[i]` (i < size) and how many bytes it takes. An
// ill-formed sequence reads as U+FFFD taking its maximal subpart, the bytes to_utf8_lossy
// replaces: every reader of ours treats ill-formed text this one way.
size_t decode_utf8(std::string_view bytes, size_t i, char32_t& cp);

// Well-formed input comes back unchanged; each maximal ill-formed subpart becomes one U+FFFD,
// the replacement most decoders agree on.
std::string to_utf8_lossy(std::string_view bytes);
inline std::string to_utf8_lossy(std::span<const uint8_t> bytes) {
  return to_utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace qel
