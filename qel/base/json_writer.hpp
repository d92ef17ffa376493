#pragma once
// Streams JSON text into a string: compact (no white space) or pretty (two-space indent,
// "key": value, empty containers as {} and []). Text that is not valid UTF-8 is written
// with U+FFFD in place of each bad sequence, so writing never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::json {

class Value;

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void u64(uint64_t u);
  void i64(int64_t i);
  void f64(double d);  // NaN and the infinities have no JSON form: written as null
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

 private:
  struct Level {
    bool object;
    size_t count;
  };
  void before_value();
  void newline_indent(size_t depth);

  std::string& out_;
  Style style_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void append_escaped(std::string& out, std::string_view s);

// The shortest text that reads back as `d`, always with a fraction or an exponent
// ("1.0", "0.1", "1e20").
std::string format_float(double d);

std::string to_text(const Value& v, Style style = Style::Compact);

}  // namespace qel::json
