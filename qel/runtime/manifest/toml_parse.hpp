#pragma once
// Parses TOML text into our value tree. The only place that sees the TOML library.

#include <string>
#include <string_view>

#include "qel/base/result.hpp"
#include "qel/runtime/manifest/toml_value.hpp"

namespace qel::runtime::manifest {

// A syntax error of the TOML text: the library's description and where it stood.
struct TomlSyntaxError {
  std::string description;
  SourceSpan span;
};

// The root table of the document, every value and key carrying its span.
Result<TomlValue, TomlSyntaxError> parse_toml(std::string_view text);

}  // namespace qel::runtime::manifest
