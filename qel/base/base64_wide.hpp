#pragma once
// Base64 32 symbols at a time on processors with 256-bit vector instructions. Output of a busy
// session and every transferred file travel as base64: each side codes all of it, some twice.

#include <cstddef>
#include <cstdint>

namespace qel {

// Decodes whole blocks of 32 symbols from `in` while at least 32 of its `n` symbols are left,
// writing 24 bytes per block to `out`, which must have room for 8 bytes past the last block's.
// Stops before the first block holding anything but the 64 symbols of the alphabet (padding
// included), and at once where the processor lacks the instructions. Returns the symbols
// decoded, a multiple of 32.
std::size_t b64_decode_wide(const uint8_t* in, std::size_t n, uint8_t* out);

// Encodes whole groups of 24 bytes from `in` while at least 28 of its `n` bytes are left (each
// step reads 4 bytes past its group), writing 32 symbols per group to `out`. Does nothing where
// the processor lacks the instructions. Returns the bytes encoded, a multiple of 24.
std::size_t b64_encode_wide(const uint8_t* in, std::size_t n, char* out);

}  // namespace qel
