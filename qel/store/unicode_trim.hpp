#pragma once
// Trimming by the Unicode White_Space property (not just ASCII blanks), on UTF-8 text.

#include <string_view>

namespace qel::store {

std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qel::store
