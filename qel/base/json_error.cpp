/*
 * Words the reasons for refusing a JSON value. The builders set only the message, so line and
 * column stay 0 as for any error about a value. describe names what was found and one_of lists
 * what was accepted, and the other functions splice those phrases into their sentences.
 */
#include "qel/base/json_error.hpp"

#include <charconv>

#include "qel/base/debug_quote.hpp"
#include "qel/base/json_value.hpp"
#include "qel/base/json_writer.hpp"

namespace qel::json {

// Scalars are shown with their content, while arrays and objects are named by shape alone, so
// their size does not affect the message. Both integer types read as "integer".
std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::UInt:
      return "integer `" + std::to_string(v.as_uint()) + "`";
    case Type::Int:
      return "integer `" + std::to_string(v.as_int()) + "`";
    case Type::Float:
      return "floating point `" + format_float(v.as_float()) + "`";
    case Type::String:
      return "string " + debug_quote(v.as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

// The list must not be empty: the default case would then give "one of " with nothing after it.
// unknown_field and unknown_variant test for that before they call.
std::string one_of(std::span<const std::string_view> names) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on chained operator+ here.
  auto tick = [](std::string_view n) {
    std::string out;
    out.reserve(n.size() + 2);
    out += '`';
    out += n;
    out += '`';
    return out;
  };
  switch (names.size()) {
    case 1:
      return tick(names[0]);
    case 2:
      return tick(names[0]) + " or " + tick(names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
      }
      return out;
    }
  }
}

Error invalid_type(const Value& got, std::string_view expected) {
  return invalid_type_text(describe(got), expected);
}

// For a caller that has its own wording for what was found and no Value to describe.
Error invalid_type_text(std::string_view got, std::string_view expected) {
  return Error{"invalid type: " + std::string(got) + ", expected " + std::string(expected)};
}

// For a value of the right type that does not fit: 300 read as a u8 gives "invalid value: integer
// `300`, expected u8", while a string there is an invalid type.
Error invalid_value(const Value& got, std::string_view expected) {
  return Error{"invalid value: " + describe(got) + ", expected " + std::string(expected)};
}

Error invalid_length(size_t got, std::string_view expected) {
  return Error{"invalid length " + std::to_string(got) + ", expected " + std::string(expected)};
}

Error missing_field(std::string_view key) {
  return Error{"missing field `" + std::string(key) + "`"};
}

Error duplicate_field(std::string_view key) {
  return Error{"duplicate field `" + std::string(key) + "`"};
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string tail = expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return Error{"unknown field `" + std::string(key) + "`, " + tail};
}

Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string tail = expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return Error{"unknown variant `" + std::string(got) + "`, " + tail};
}

Error untagged_mismatch(std::string_view enum_name) {
  return Error{"data did not match any variant of untagged enum " + std::string(enum_name)};
}

Error custom(std::string message) {
  return Error{std::move(message)};
}

}  // namespace qel::json
