#pragma once
// Why a JSON text or value was refused, in the words the system's records quote
// ("missing field `x`", "invalid type: string \"a\", expected u32", ...).

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"

namespace qel::json {

class Value;

struct Error {
  std::string message;
  // Where a syntax error was found, counted from 1; 0 when the error is about a value.
  size_t line = 0;
  size_t column = 0;

  const std::string& to_string() const { return message; }
};

template <class T>
using ReadResult = Result<T, Error>;
using ReadStatus = Result<void, Error>;

// How a value is named in an error: "integer `5`", "string \"a\"", "null", "map", ...
std::string describe(const Value& v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error invalid_type(const Value& got, std::string_view expected);
Error invalid_type_text(std::string_view got, std::string_view expected);
Error invalid_value(const Value& got, std::string_view expected);
Error invalid_length(size_t got, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);
Error untagged_mismatch(std::string_view enum_name);
Error custom(std::string message);

}  // namespace qel::json
