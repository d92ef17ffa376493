#pragma once
// Endpoint ids (the names of agents and other endpoints) and endpoint types. A valid endpoint
// id is always a safe single path component and a plain name.

#include <cstddef>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"

namespace qel::proto {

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

struct EndpointKind {
  enum class Tag {
    ReadyAgent,
    LiveAgent,
    Psyche,
    Worker,
    QelNode,
    PresenceChannel,
    Shell,  // `text` holds the shell's name
    Other,  // `text` holds the whole type text
  };
  Tag tag;
  std::string text;

  static EndpointKind parse(std::string_view type);
  bool is_gateway() const { return tag == Tag::Other && text == "gateway"; }
  friend bool operator==(const EndpointKind&, const EndpointKind&) = default;
};

}  // namespace qel::proto
