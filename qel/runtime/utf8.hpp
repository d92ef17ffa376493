#pragma once
// Walking UTF-8 text code point by code point, with ill-formed bytes shown as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::runtime {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Decodes one code point at the start of non-empty `text`. Returns the number of bytes taken;
// an ill-formed sequence yields U+FFFD and takes its maximal subpart (qel::decode_utf8).
size_t decode_code_point(std::string_view text, char32_t& out);

// Calls fn(code_point, bytes) for each code point; ill-formed bytes come as U+FFFD with the
// bytes of U+FFFD, so what fn copies is always valid UTF-8.
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    char32_t cp = 0;
    size_t n = decode_code_point(text, cp);
    bool ill_formed = cp == 0xFFFD && text.substr(0, n) != kReplacementCharacter;
    fn(cp, ill_formed ? kReplacementCharacter : text.substr(0, n));
    text.remove_prefix(n);
  }
}

size_t count_code_points(std::string_view text);

// Empty once Unicode white space is removed from both ends.
bool is_blank(std::string_view text);

}  // namespace qel::runtime
