#pragma once
// Unsigned decimal numbers as our files, headers, settings and addresses spell them: the one
// parser, so that "+7", " 7" and "7x" mean the same everywhere.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel {

// ASCII digits only, at most 18446744073709551615; nothing else (no sign, no space).
std::optional<uint64_t> parse_decimal_digits(std::string_view text);

// The same with one optional leading '+'.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace qel
