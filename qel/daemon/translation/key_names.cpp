/*
 * Turns a key name into the bytes to type. key_bytes tries the named keys, then the control
 * prefixes, then a single literal character. A name with a control prefix is decided by ctrl_byte
 * alone and never falls through to the literal case. Names and chords are matched in lower case,
 * but a literal character keeps the case it was given.
 */
#include "qel/daemon/translation/key_names.hpp"

#include <array>
#include <utility>

#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"

namespace qel::daemon {
namespace {

// Keys must be lower case, because the lookup compares them with a lowered name. Space needs a
// name since a literal " " is trimmed away before the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kNamedKeys{{
    {"enter", "\r"},       {"return", "\r"},      {"cr", "\r"},        {"newline", "\n"},
    {"lf", "\n"},          {"tab", "\t"},         {"esc", "\x1b"},     {"escape", "\x1b"},
    {"backspace", "\x7f"}, {"bs", "\x7f"},        {"space", " "},      {"up", "\x1b[A"},
    {"down", "\x1b[B"},    {"right", "\x1b[C"},   {"left", "\x1b[D"},  {"home", "\x1b[H"},
    {"end", "\x1b[F"},     {"pageup", "\x1b[5~"}, {"pgup", "\x1b[5~"}, {"pagedown", "\x1b[6~"},
    {"pgdn", "\x1b[6~"},   {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},  {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the text is exactly one UTF-8 encoded character.
bool is_one_character(std::string_view s) {
  if (s.empty() || !is_valid_utf8(s)) return false;
  char32_t cp;
  // The first character must end where the text ends: C3 A9 is one character of two bytes and
  // passes, "ab" stops after one byte and fails.
  return decode_utf8(s, 0, cp) == s.size();
}

}  // namespace

std::optional<uint8_t> ctrl_byte(std::string_view text) {
  if (text == "space") return 0x00;
  if (text.size() != 1) return std::nullopt;
  char c = text[0];
  // The low five bits are the same in both cases: 'c' is 63 and 'C' is 43 in hex, and both give
  // 03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<uint8_t>(c & 0x1F);
  switch (c) {
    case '@':
      return 0x00;
    case '[':
      return 0x1B;
    case '\\':
      return 0x1C;
    case ']':
      return 0x1D;
    case '^':
      return 0x1E;
    case '_':
      return 0x1F;
    // Masking would not work here: 3F AND 1F is 1F, the byte of '_'.
    case '?':
      return 0x7F;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> key_bytes(std::string_view name) {
  std::string_view stripped = trim_ascii_whitespace(name);
  std::string lower = ascii_lower(stripped);
  for (const auto& [key, bytes] : kNamedKeys)
    if (lower == key) return std::string(bytes);
  std::optional<std::string_view> rest;
  if (lower.rfind("ctrl+", 0) == 0) {
    rest = std::string_view(lower).substr(5);
  } else if (lower.rfind("c-", 0) == 0) {
    rest = std::string_view(lower).substr(2);
  }
  if (rest) {
    auto b = ctrl_byte(*rest);
    if (!b) return std::nullopt;
    return std::string(1, static_cast<char>(*b));
  }
  if (is_one_character(stripped)) return std::string(stripped);
  return std::nullopt;
}

}  // namespace qel::daemon
