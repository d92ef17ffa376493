#pragma once
// Unsigned decimal numbers as the stores' text files and headers spell them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::store {

// ASCII digits with one optional leading '+', at most 18446744073709551615; nothing else.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace qel::store
