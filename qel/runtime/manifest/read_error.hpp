#pragma once
// The one error of the manifest readers: a message, the key path it lies under and, for TOML
// text, where it stood. Rendering it is ours, so the text does not depend on the TOML library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/runtime/manifest/toml_value.hpp"

namespace qel::runtime::manifest {

// Which of the two sources a read walks: a manifest file's text (document order, positions)
// or a TOML value built in memory after a profile merge (key order, no positions).
enum class ValueSource { Text, Merged };

struct ReadError {
  std::string message;
  std::vector<std::string> key_path;  // outermost key first
  SourceSpan span;

  // With a span and the source text: the positioned form with the echoed source line and a
  // caret line. Otherwise the message, then "in `a.b`" when the key path is not empty. Every
  // line ends with a line feed.
  std::string render(std::string_view source_text = {}) const;
};

// The standard messages.
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_type(const TomlValue& found, ValueSource source, std::string_view expected);
ReadError invalid_value_integer(int64_t found, std::string_view expected);
ReadError invalid_length(uint64_t length, std::string_view expected);
ReadError unknown_variant(std::string_view written, const std::vector<std::string_view>& names);

// How a value met is described in an invalid-type error: string "..", integer `5`,
// floating point `1.5`, boolean `true`, sequence, map. The text source shows a date-time as a
// map, the merged source as a string holding its text.
std::string describe_value(const TomlValue& value, ValueSource source);

// A float in plain decimal notation with ".0" when it has no point; inf, -inf and NaN as such.
std::string format_float(double value);

// A source line made safe to echo: control characters (C0, DEL, C1) escaped, bad UTF-8 as
// U+FFFD.
std::string escape_source_line(std::string_view line);

}  // namespace qel::runtime::manifest
