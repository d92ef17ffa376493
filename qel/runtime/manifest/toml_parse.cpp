/*
 * Turns TOML text into a TomlValue tree in two steps: the library parses the whole text into its
 * own table, then a recursive walk copies each node into our types. Strings, keys and positions
 * are copied out, so the result does not depend on the library's table, which dies when the parse
 * returns. A syntax error leaves as a returned value with its description and span, not as an
 * exception.
 */
#include "qel/runtime/manifest/toml_parse.hpp"

#include <toml++/toml.h>

namespace qel::runtime::manifest {

namespace {

SourceSpan span_of(const toml::source_region& region) {
  return SourceSpan{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

TomlDateTime convert_date(const toml::date& d) {
  return TomlDateTime{TomlDateTime::Date{d.year, d.month, d.day}, std::nullopt, std::nullopt};
}

TomlDateTime::Time convert_time(const toml::time& t) {
  return TomlDateTime::Time{t.hour, t.minute, t.second, t.nanosecond};
}

TomlValue convert(const toml::node& node) {
  TomlValue out;
  switch (node.type()) {
    case toml::node_type::table: {
      TomlTable table;
      for (const auto& [key, child] : *node.as_table()) {
        TomlValue value = convert(child);
        // The recursive call has set the child's own span; the key span is added here because only
        // the enclosing table knows the key.
        value.set_key_span(span_of(key.source()));
        table.emplace(std::string(key.str()), std::move(value));
      }
      out = TomlValue(std::move(table));
      break;
    }
    case toml::node_type::array: {
      TomlArray array;
      for (const auto& child : *node.as_array()) array.push_back(convert(child));
      out = TomlValue(std::move(array));
      break;
    }
    case toml::node_type::string:
      out = TomlValue(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer:
      out = TomlValue(node.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      out = TomlValue(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      out = TomlValue(node.as_boolean()->get());
      break;
    case toml::node_type::date:
      out = TomlValue(convert_date(node.as_date()->get()));
      break;
    case toml::node_type::time: {
      TomlDateTime dt;
      dt.time = convert_time(node.as_time()->get());
      out = TomlValue(dt);
      break;
    }
    case toml::node_type::date_time: {
      const toml::date_time& v = node.as_date_time()->get();
      TomlDateTime dt = convert_date(v.date);
      dt.time = convert_time(v.time);
      // The offset is held as signed total minutes, so +01:30 arrives as 90. A local date-time has
      // none and leaves the field empty.
      if (v.offset) dt.offset_minutes = v.offset->minutes;
      out = TomlValue(dt);
      break;
    }
    // Leaves `out` as it was default-built, which is an empty table.
    case toml::node_type::none:
      break;
  }
  // Set last, because the cases above replace `out` as a whole and would wipe a span set any
  // earlier.
  out.set_span(span_of(node.source()));
  return out;
}

}  // namespace

Result<TomlValue, TomlSyntaxError> parse_toml(std::string_view text) {
  // The library reports syntax errors by throwing; this is the one place they are caught.
  try {
    toml::table root = toml::parse(text);
    return convert(root);
  } catch (const toml::parse_error& e) {
    return Err{TomlSyntaxError{std::string(e.description()), span_of(e.source())}};
  }
}

}  // namespace qel::runtime::manifest
