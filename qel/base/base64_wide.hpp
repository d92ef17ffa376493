#pragma once
// Base64 decoding 32 symbols at a time on processors with 256-bit vector instructions. Output
// of a busy session travels as base64, and every client decodes all of it.

#include <cstddef>
#include <cstdint>

namespace qel {

// Decodes whole blocks of 32 symbols from `in` while at least 32 of its `n` symbols are left,
// writing 24 bytes per block to `out`, which must have room for 8 bytes past the last block's.
// Stops before the first block holding anything but the 64 symbols of the alphabet (padding
// included), and at once where the processor lacks the instructions. Returns the symbols
// decoded, a multiple of 32.
std::size_t b64_decode_wide(const uint8_t* in, std::size_t n, uint8_t* out);

}  // namespace qel
