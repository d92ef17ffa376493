#pragma once
// A strict JSON parser (RFC 8259): no comments, no trailing commas, no leading zeros, no raw
// control characters or invalid UTF-8 inside strings, nesting bounded.

#include <cstddef>
#include <string_view>

#include "qel/base/json_error.hpp"
#include "qel/base/json_value.hpp"

namespace qel::json {

struct ParseOptions {
  // Collapse repeated keys, the last value winning at the first position. Off by default:
  // records that refuse repeated keys need to see them.
  bool dedupe_keys = false;
  size_t max_depth = 128;
};

ReadResult<Value> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace qel::json
