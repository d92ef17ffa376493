/*
 * Checks endpoint ids against an allow-list of characters and words the error when one is refused.
 * The id is first repaired into well-formed UTF-8, then split into code points, so length and
 * positions count characters rather than bytes. The first failure ends the check and carries what
 * its message needs.
 */
#include "qel/store/endpoint_id.hpp"

#include <cstdint>
#include <vector>

#include "qel/base/utf8.hpp"

namespace qel::store {
namespace {

// Encodes one code point by its size range: U+3042 takes the three-byte branch and gives E3 81 82.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view valid) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < valid.size();) {
    char32_t cp;
    i += decode_utf8(valid, i, cp);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

std::string EndpointIdError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "endpoint id must not be empty";
    case Kind::TooLong:
      return "endpoint id too long (" + std::to_string(count) + " chars; max " +
             std::to_string(max) + ")";
    case Kind::Disallowed:
      return "endpoint id has a disallowed character " + utf8_of(character) + " at position " +
             std::to_string(position) +
             " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved "
             "address delimiters)";
  }
  return "endpoint id must not be empty";
}

bool is_endpoint_id_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0x4E00 && c <= 0x9FFF);
}

Status<EndpointIdError> validate_endpoint_id(std::string_view id) {
  if (id.empty()) return Err{EndpointIdError{EndpointIdError::Kind::Empty}};
  // The decoder needs well-formed input, hence the lossy conversion first. U+FFFD is outside the
  // allowed ranges, so an id with broken bytes is still refused.
  const auto chars = code_points(qel::to_utf8_lossy(id));
  // Counted in characters: 64 Kanji pass although they take 192 bytes.
  if (chars.size() > kMaxEndpointIdChars) {
    return Err{EndpointIdError{EndpointIdError::Kind::TooLong, chars.size(), kMaxEndpointIdChars}};
  }
  for (size_t i = 0; i < chars.size(); ++i) {
    if (!is_endpoint_id_char(chars[i])) {
      // The two zeros fill count and max, which this kind leaves unused. For "ab:c" the position
      // is 2.
      return Err{EndpointIdError{EndpointIdError::Kind::Disallowed, 0, 0, chars[i], i}};
    }
  }
  return {};
}

}  // namespace qel::store
