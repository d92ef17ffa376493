#pragma once
// Shared table helpers for the peer record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/net/records/ndjson.hpp"

namespace qel::net::testing {

// "ok" when the line reads as a T, else the reader's error text.
template <class T>
std::string read_error(std::string_view line) {
  auto r = read_ndjson_line<T>(line);
  return r.ok() ? std::string("ok") : r.error().message;
}

struct ErrorCase {
  const char* line;
  const char* expected;  // "ok" or the error text
};

template <class T, size_t N>
void expect_errors(const ErrorCase (&cases)[N]) {
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error<T>(c.line), c.expected) << c.line;
}

// The same record as an array of the object's values in key order (tag first).
inline std::string array_form(std::string_view object_line) {
  auto v = json::parse(object_line);
  EXPECT_TRUE(v.ok() && v->is_object()) << object_line;
  json::Value arr = json::Value::array();
  if (v.ok() && v->is_object())
    for (const json::Member& m : v->as_object()) arr.push_back(m.second);
  return json::to_text(arr);
}

// Writes the record, compares the line, and reads the line back (and, when the family allows
// it, the array form of the same values) as an equal record.
template <class T>
void expect_round_trip(const T& record, std::string_view line, bool array_too = true) {
  std::string written = encode_ndjson_line(record);
  EXPECT_EQ(written, std::string(line) + "\n");
  auto back = read_ndjson_line<T>(written);
  ASSERT_TRUE(back.ok()) << back.error().message << " in " << written;
  EXPECT_TRUE(*back == record) << written;
  if (!array_too) return;
  std::string arr = array_form(line);
  auto from_array = read_ndjson_line<T>(arr);
  ASSERT_TRUE(from_array.ok()) << from_array.error().message << " in " << arr;
  EXPECT_TRUE(*from_array == record) << arr;
}

}  // namespace qel::net::testing
