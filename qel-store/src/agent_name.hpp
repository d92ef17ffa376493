#pragma once
// The endpoint-id rule as the context store applies it to agent names: 1 to 64 characters,
// each an ASCII letter or digit, '-', '_', or Hiragana, Katakana or CJK ideograph. Such a name
// is always a single safe path component.

#include <string>
#include <string_view>

#include "qel/base/result.hpp"

namespace qel::store {

// The first problem, in the order empty, length, character, as its display text.
Status<std::string> check_agent_name(std::string_view name);

}  // namespace qel::store
