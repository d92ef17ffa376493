/*
 * Builds the readers' error messages and renders them in one of two layouts. The message builders
 * fill in the text, and the codecs add position and key path as the error travels outward.
 * Rendering then echoes the source line with carets if it has both a position and text, and
 * otherwise names the key path. The echoed line and the caret offset use the same escaping, which
 * keeps the two aligned.
 */
#include "qel/runtime/manifest/read_error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "qel/base/debug_quote.hpp"
#include "qel/base/float_text.hpp"
#include "qel/runtime/utf8.hpp"

namespace qel::runtime::manifest {

namespace {

ReadError message_only(std::string message) {
  ReadError e;
  e.message = std::move(message);
  return e;
}

std::string hex_escape(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  return buf;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
}

// The escaped form of one code point of a source line.
std::string escaped_code_point(char32_t cp, std::string_view bytes) {
  if (cp == '\t') return "\\t";
  if (is_control(cp)) return hex_escape(cp);
  return std::string(bytes);
}

std::string_view line_of(std::string_view text, uint32_t line_number) {
  size_t start = 0;
  for (uint32_t n = 1; n < line_number; ++n) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  std::string_view line =
      text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string render_positioned(const ReadError& e, std::string_view text) {
  const SourceSpan& s = e.span;
  std::string_view line = line_of(text, s.line);
  std::string number = std::to_string(s.line);
  std::string gutter(number.size() + 1, ' ');

  // Walk the line once: the escaped width before the item, and the item's bytes on this line.
  size_t pad = 0;
  size_t item_bytes = 0;
  uint32_t column = 1;
  for_each_code_point(line, [&](char32_t cp, std::string_view bytes) {
    if (column < s.column) {
      // Counts the width after escaping: a tab before the item is echoed as two characters and so
      // moves the carets by two.
      pad += count_code_points(escaped_code_point(cp, bytes));
    } else if (s.end_line != s.line || column < s.end_column) {
      item_bytes += bytes.size();
    }
    ++column;
  });
  // An empty item, or one at the end of the line, still gets one caret.
  if (item_bytes == 0) item_bytes = 1;

  std::string out =
      "TOML parse error at line " + number + ", column " + std::to_string(s.column) + "\n";
  out += gutter + "|\n";
  out += number + " | " + escape_source_line(line) + "\n";
  out += gutter + "|" + std::string(pad + 1, ' ') + std::string(item_bytes, '^') + "\n";
  out += e.message + "\n";
  return out;
}

}  // namespace

std::string ReadError::render(std::string_view source_text) const {
  // The positioned form leaves out the key path. An unknown span or empty text falls through to
  // the path form, where the keys shell and spawn give in `shell.spawn`.
  if (span.known() && !source_text.empty()) return render_positioned(*this, source_text);
  std::string out = message + "\n";
  if (!key_path.empty()) {
    out += "in `";
    for (size_t i = 0; i < key_path.size(); ++i) {
      if (i) out += '.';
      out += key_path[i];
    }
    out += "`\n";
  }
  return out;
}

ReadError missing_field(std::string_view key) {
  return message_only("missing field `" + std::string(key) + "`");
}

ReadError duplicate_field(std::string_view key) {
  return message_only("duplicate field `" + std::string(key) + "`");
}

// Takes the span from the value itself, unlike the other builders, which see no TomlValue and
// leave the position to the caller.
ReadError invalid_type(const TomlValue& found, ValueSource source, std::string_view expected) {
  ReadError e = message_only("invalid type: " + describe_value(found, source) + ", expected " +
                             std::string(expected));
  e.span = found.span();
  return e;
}

ReadError invalid_value_integer(int64_t found, std::string_view expected) {
  return message_only("invalid value: integer `" + std::to_string(found) + "`, expected " +
                      std::string(expected));
}

ReadError invalid_length(uint64_t length, std::string_view expected) {
  return message_only("invalid length " + std::to_string(length) + ", expected " +
                      std::string(expected));
}

// Two names are joined with "or", as in `harness` or `shell`; any other count gives a comma list,
// as in one of `none`, `remembered`, `always`.
ReadError unknown_variant(std::string_view written, const std::vector<std::string_view>& names) {
  std::string expected;
  if (names.size() == 2) {
    expected = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += "`" + std::string(names[i]) + "`";
    }
  }
  return message_only("unknown variant `" + std::string(written) + "`, expected " + expected);
}

// NaN and the infinities are handled first, so only finite values reach the digit conversion. The
// sign of a NaN is not shown.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortest_float_digits(value).plain();
}

// Each case dereferences only the accessor that matches the kind just tested.
std::string describe_value(const TomlValue& value, ValueSource source) {
  switch (value.kind()) {
    case TomlValue::Kind::String:
      return "string " + debug_quote(*value.as_string());
    case TomlValue::Kind::Integer:
      return "integer `" + std::to_string(*value.as_integer()) + "`";
    case TomlValue::Kind::Float:
      return "floating point `" + format_float(*value.as_float()) + "`";
    case TomlValue::Kind::Boolean:
      return std::string("boolean `") + (*value.as_boolean() ? "true" : "false") + "`";
    case TomlValue::Kind::DateTime:
      // Agrees with the codecs, which read a date-time from text as a table.
      if (source == ValueSource::Text) return "map";
      return "string " + debug_quote(value.as_date_time()->text());
    case TomlValue::Kind::Array:
      return "sequence";
    case TomlValue::Kind::Table:
      return "map";
  }
  return "map";
}

std::string escape_source_line(std::string_view line) {
  std::string out;
  for_each_code_point(
      line, [&](char32_t cp, std::string_view bytes) { out += escaped_code_point(cp, bytes); });
  return out;
}

}  // namespace qel::runtime::manifest
