#pragma once
// Endpoint ids: the names of agents and other endpoints. A valid endpoint id is always a safe
// single path component and a plain name, which is why the stores check it before a name
// becomes a directory and the envelope layer checks it before a name becomes an address.

#include <cstddef>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"

namespace qel::store {

inline constexpr size_t kMaxEndpointIdChars = 64;

struct EndpointIdError {
  enum class Kind { Empty, TooLong, Disallowed };
  Kind kind;
  size_t count = 0;        // TooLong: characters in the id
  size_t max = 0;          // TooLong: the maximum
  char32_t character = 0;  // Disallowed
  size_t position = 0;     // Disallowed: zero-based, in characters

  std::string to_string() const;
};

// Letters and digits of ASCII, '-', '_', Hiragana, Katakana and the CJK Unified Ideographs.
bool is_endpoint_id_char(char32_t c);

// Checks in the order empty, length, character. Bytes that are not UTF-8 count as U+FFFD.
Status<EndpointIdError> validate_endpoint_id(std::string_view id);

}  // namespace qel::store
