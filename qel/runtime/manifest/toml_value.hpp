#pragma once
// Our own TOML value tree. The manifest code reads and writes this tree only; the TOML library
// stays inside toml_parse.cpp, so its heavy header is compiled once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::runtime::manifest {

// Where an item stood in the document: 1-based line and column (columns count code points),
// end exclusive. A value built in memory has no span.
struct SourceSpan {
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;

  bool known() const { return line != 0; }
};

// A TOML date, time, date-time or offset date-time.
struct TomlDateTime {
  struct Date {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    bool operator==(const Date&) const = default;
  };
  struct Time {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint32_t nanosecond = 0;
    bool operator==(const Time&) const = default;
  };
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<int16_t> offset_minutes;  // present for an offset date-time; 0 is written "Z"

  // The value as TOML writes it, e.g. 1979-05-27T07:32:00Z.
  std::string text() const;
  bool operator==(const TomlDateTime&) const = default;
};

class TomlValue;
using TomlArray = std::vector<TomlValue>;
// Held in ascending byte order of the keys, whatever the order in the document.
using TomlTable = std::map<std::string, TomlValue, std::less<>>;

class TomlValue {
 public:
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

  TomlValue() : v_(TomlTable{}) {}
  TomlValue(std::string s) : v_(std::move(s)) {}
  TomlValue(const char* s) : v_(std::string(s)) {}
  TomlValue(int64_t i) : v_(i) {}
  TomlValue(int i) : v_(int64_t{i}) {}
  TomlValue(double d) : v_(d) {}
  TomlValue(bool b) : v_(b) {}
  TomlValue(TomlDateTime d) : v_(std::move(d)) {}
  TomlValue(TomlArray a) : v_(std::move(a)) {}
  TomlValue(TomlTable t) : v_(std::move(t)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_table() const { return kind() == Kind::Table; }
  bool is_array() const { return kind() == Kind::Array; }

  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const int64_t* as_integer() const { return std::get_if<int64_t>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const bool* as_boolean() const { return std::get_if<bool>(&v_); }
  const TomlDateTime* as_date_time() const { return std::get_if<TomlDateTime>(&v_); }
  const TomlArray* as_array() const { return std::get_if<TomlArray>(&v_); }
  const TomlTable* as_table() const { return std::get_if<TomlTable>(&v_); }
  TomlArray* as_array() { return std::get_if<TomlArray>(&v_); }
  TomlTable* as_table() { return std::get_if<TomlTable>(&v_); }

  // Span of the value itself and of the key it stands under (for table entries).
  const SourceSpan& span() const { return span_; }
  const SourceSpan& key_span() const { return key_span_; }
  void set_span(SourceSpan s) { span_ = s; }
  void set_key_span(SourceSpan s) { key_span_ = s; }

  // Equal content; spans are not compared, and two NaNs are equal so that a value read back
  // compares equal to itself.
  friend bool operator==(const TomlValue& a, const TomlValue& b);

 private:
  std::variant<std::string, int64_t, double, bool, TomlDateTime, TomlArray, TomlTable> v_;
  SourceSpan span_;
  SourceSpan key_span_;
};

// A map from free names to values, held in ascending byte order of the names.
template <class T>
using NameMap = std::map<std::string, T, std::less<>>;

}  // namespace qel::runtime::manifest
