#pragma once
// Whether bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).

#include <string_view>

namespace qel::store {

bool is_valid_utf8(std::string_view bytes);

}  // namespace qel::store
