/*
 * Builds on the shared qel decoder and trimmer; counting goes through for_each_code_point, so an
 * ill-formed sequence adds one per maximal subpart.
 */
#include "qel/runtime/utf8.hpp"

#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"

namespace qel::runtime {

size_t decode_code_point(std::string_view text, char32_t& out) {
  return decode_utf8(text, 0, out);
}

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for_each_code_point(text, [&](char32_t, std::string_view) { ++n; });
  return n;
}

bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

}  // namespace qel::runtime
