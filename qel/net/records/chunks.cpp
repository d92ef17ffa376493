/*
 * Decodes base64 chunks and holds offsets, sizes and totals to a limit given by the caller, with
 * each refusal returned as text.
 */
#include "qel/net/records/chunks.hpp"

#include "qel/base/base64.hpp"

namespace qel::net {

namespace {

Err<std::string> past_limit(uint64_t offset, uint64_t max_total) {
  return Err{"chunk at offset " + std::to_string(offset) + " reaches past the limit of " +
             std::to_string(max_total) + " bytes"};
}

}  // namespace

// With a limit of 100, offset 90 takes 10 bytes but not 11, and offset 100 takes only an empty
// chunk.
qel::Status<std::string> check_chunk_bounds(uint64_t offset, uint64_t size, uint64_t max_total) {
  // Compared as room left, so offset + size cannot wrap around.
  if (offset > max_total || size > max_total - offset) return past_limit(offset, max_total);
  return {};
}

Result<PlacedChunk, std::string> place_chunk(uint64_t offset, std::string_view data_b64,
                                             uint64_t max_total) {
  // An offset already past the limit is refused before the cost of decoding; the full check has to
  // wait for the decoded size.
  if (offset > max_total) return past_limit(offset, max_total);
  auto bytes = b64_decode(data_b64);
  if (!bytes) return Err{"bad chunk data: " + bytes.error()};
  QEL_TRY(check_chunk_bounds(offset, bytes->size(), max_total));
  return PlacedChunk{offset, std::move(*bytes)};
}

Result<uint64_t, std::string> check_total(uint64_t total, uint64_t max_total) {
  if (total > max_total)
    return Err{"total of " + std::to_string(total) + " bytes is over the limit of " +
               std::to_string(max_total) + " bytes"};
  return total;
}

}  // namespace qel::net
