#pragma once
// Command templates: split into words first, then each word's {key} placeholders filled, so a
// value (peer-fed text included) always stays inside the one argument it was put in. The words
// become an argv vector; no shell ever sees them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/runtime/runtime_error.hpp"

namespace qel::runtime {

// The substitution values of a template, by key.
using Vars = std::map<std::string, std::string, std::less<>>;

// White space outside double quotes ends a word; a double quote toggles quoting and is dropped
// (so "" makes an empty word); there is no escape character.
std::vector<std::string> tokenize_command_template(std::string_view text);

// Each {key} replaced by its value; inserted values are not scanned again. A key without value,
// or a '{' without '}' (the key then being at most the next 16 characters), is MissingKey naming
// the whole text.
Result<std::string, RuntimeError> substitute_keys(std::string_view text, const Vars& vars);

// Tokenised, then each word substituted; MissingKey names the whole template.
Result<std::vector<std::string>, RuntimeError> render_command(std::string_view text,
                                                              const Vars& vars);

}  // namespace qel::runtime
