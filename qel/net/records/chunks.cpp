#include "qel/net/records/chunks.hpp"

#include "qel/base/base64.hpp"

namespace qel::net {

Result<PlacedChunk, std::string> place_chunk(uint64_t offset, std::string_view data_b64,
                                             uint64_t max_total) {
  auto past_limit = [&] {
    return Err{"chunk at offset " + std::to_string(offset) + " reaches past the limit of " +
               std::to_string(max_total) + " bytes"};
  };
  if (offset > max_total) return past_limit();
  auto bytes = b64_decode(data_b64);
  if (!bytes) return Err{"bad chunk data: " + bytes.error()};
  // Compared as room left, so offset + size cannot wrap around.
  if (bytes->size() > max_total - offset) return past_limit();
  return PlacedChunk{offset, std::move(*bytes)};
}

Result<uint64_t, std::string> check_total(uint64_t total, uint64_t max_total) {
  if (total > max_total)
    return Err{"total of " + std::to_string(total) + " bytes is over the limit of " +
               std::to_string(max_total) + " bytes"};
  return total;
}

}  // namespace qel::net
